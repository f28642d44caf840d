#pragma once
// The factory of the channels that a server opens towards the client. Each
// client context makes one; it has no channel types yet.

namespace client {

class DefaultClientChannelFactory {
public:
    DefaultClientChannelFactory() = default;
    DefaultClientChannelFactory(const DefaultClientChannelFactory&) = delete;
    DefaultClientChannelFactory& operator=(const DefaultClientChannelFactory&) = delete;
};

} // namespace client
