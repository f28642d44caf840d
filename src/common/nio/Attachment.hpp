#pragma once
// Whatever a selector key carries for its owner: handlers, connectors, acceptors.
namespace common::nio {

class Attachment {
public:
    virtual ~Attachment() = default;
};

} // namespace common::nio
