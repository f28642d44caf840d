/*
 * Turns path texts into NioFile objects. The builder collects home and sandbox flag, build copies
 * them into a shared factory, and getFile hands both on with the factory itself.
 */
#include "common/files/direct/NioFileFactory.hpp"

#include "common/files/direct/NioFile.hpp"
#include "common/util/HomeDirectory.hpp"

#include <utility>

namespace common::files::direct {

NioFileFactory::NioFileFactoryBuilder& NioFileFactory::NioFileFactoryBuilder::withHome(std::filesystem::path home) {
    home_ = std::move(home);
    return *this;
}

NioFileFactory::NioFileFactoryBuilder& NioFileFactory::NioFileFactoryBuilder::withSandbox(bool sandbox) {
    sandbox_ = sandbox;
    return *this;
}

std::shared_ptr<NioFileFactory> NioFileFactory::NioFileFactoryBuilder::build() const {
    return std::make_shared<NioFileFactory>(*this);
}

// The user's home is looked up only when the builder holds none.
NioFileFactory::NioFileFactory(const NioFileFactoryBuilder& builder)
    : home_(builder.home_ ? *builder.home_ : common::util::homeDirectory()), sandbox_(builder.sandbox_) {}

NioFile NioFileFactory::getFile(const std::string& path) const {
    // shared_from_this throws std::bad_weak_ptr unless a shared_ptr owns the factory, as build
    // ensures.
    return NioFile(path, shared_from_this(), home_, sandbox_);
}

} // namespace common::files::direct
