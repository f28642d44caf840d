#pragma once
// What every policy class is: a settings object that an SSH context keeps one of
// per class, made with its no-argument constructor when the context has none.

namespace common::policy {

class Policy {
public:
    virtual ~Policy() = default;
};

} // namespace common::policy
