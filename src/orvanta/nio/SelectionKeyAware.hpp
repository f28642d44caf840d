#pragma once
// Given its channel's new key when a selector thread rebuilds its selector.
#include "common/nio/Attachment.hpp"

#include <memory>

namespace common::nio { class SelectionKey; }

namespace orvanta::nio {

class SelectionKeyAware : public virtual common::nio::Attachment {
public:
    // On the selector thread.
    void setSelectionKey(const std::shared_ptr<common::nio::SelectionKey>& key) override = 0;
};

} // namespace orvanta::nio
