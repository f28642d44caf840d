#pragma once
// Makes local files from path texts resolved against a home directory, and
// refuses files outside it when the sandbox is on. Immutable.
#include "common/files/AbstractFileFactory.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace common::files::direct {

class NioFile;

class NioFileFactory : public AbstractFileFactory, public std::enable_shared_from_this<NioFileFactory> {
public:
    class NioFileFactoryBuilder {
    public:
        static NioFileFactoryBuilder create() { return {}; }
        NioFileFactoryBuilder& withHome(std::filesystem::path home);
        NioFileFactoryBuilder& withSandbox(bool sandbox);
        // IOException when no home is given and the user's home cannot be found.
        std::shared_ptr<NioFileFactory> build() const;

    private:
        friend class NioFileFactory;
        std::optional<std::filesystem::path> home_;
        bool sandbox_ = false;
    };

    explicit NioFileFactory(const NioFileFactoryBuilder& builder);

    // The empty text gives the home directory itself.
    NioFile getFile(const std::string& path) const;

    const std::filesystem::path& getHome() const noexcept { return home_; }
    bool isSandboxed() const noexcept { return sandbox_; }

private:
    std::filesystem::path home_;
    bool sandbox_;
};

} // namespace common::files::direct
