#pragma once
// A handler of global requests that a peer sends, looked up by request name.
// No handler exists yet, so what one is given and answers is still open: the
// interface is the name the lookups return.

namespace orvanta::ssh {

class GlobalRequestHandler {
public:
    virtual ~GlobalRequestHandler() = default;
};

} // namespace orvanta::ssh
