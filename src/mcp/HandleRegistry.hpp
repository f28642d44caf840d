#pragma once
// The live objects that tools opened, each under a handle id such as "ssh-<uuid>".
#include "mcp/HandleKinds.hpp"
#include "common/util/Errors.hpp"
#include "common/util/InstantFormat.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace mcp {

namespace handles {

// kind + "-" + a random (version 4) UUID from a cryptographically strong source.
std::string newHandleId(const char* kind);

// A map that many threads read, write and iterate at once; take() hands each
// object to exactly one caller.
template <class T>
class HandleMap {
public:
    void put(const std::string& id, std::shared_ptr<T> object) {
        std::scoped_lock lock(mutex_);
        map_[id] = std::move(object);
    }
    std::shared_ptr<T> get(const std::string& id) const {
        std::scoped_lock lock(mutex_);
        const auto it = map_.find(id);
        return it == map_.end() ? nullptr : it->second;
    }
    std::shared_ptr<T> take(const std::string& id) {
        std::scoped_lock lock(mutex_);
        const auto it = map_.find(id);
        if (it == map_.end()) return nullptr;
        auto object = std::move(it->second);
        map_.erase(it);
        return object;
    }
    std::vector<std::pair<std::string, std::shared_ptr<T>>> entries() const {
        std::scoped_lock lock(mutex_);
        return {map_.begin(), map_.end()};
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<T>> map_;
};

// The ids of the handles registered on this thread while it lives, in order,
// so that a call whose client gave up on it can close what it opened (the
// client never learns those ids). Nests: an inner one records for itself only.
class CallRecord {
public:
    CallRecord();
    ~CallRecord();
    CallRecord(const CallRecord&) = delete;
    CallRecord& operator=(const CallRecord&) = delete;

    const std::vector<std::string>& ids() const noexcept { return ids_; }
    // Called by the registries for each handle they register.
    static void note(const std::string& id);

private:
    std::vector<std::string> ids_;
    CallRecord* previous_;
};

class CreationTimes {
public:
    void put(const std::string& id, std::chrono::system_clock::time_point instant);
    std::optional<std::chrono::system_clock::time_point> get(const std::string& id) const;
    void remove(const std::string& id);

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::chrono::system_clock::time_point> map_;
};

} // namespace handles

// Kinds supplies the object type of each kind and how to close and describe it;
// the application uses HandleRegistry, tests their own kinds.
// Safe for concurrent use: each map is its own lock and no lock spans two maps.
template <class Kinds>
class BasicHandleRegistry {
public:
    using Json = nlohmann::ordered_json;
    using Ssh = typename Kinds::Ssh;
    using Shell = typename Kinds::Shell;
    using Sftp = typename Kinds::Sftp;
    using SftpFile = typename Kinds::SftpFile;
    using Tunnel = typename Kinds::Tunnel;
    using Socket = typename Kinds::Socket;
    using SocketListener = typename Kinds::SocketListener;

    BasicHandleRegistry() = default;
    BasicHandleRegistry(const BasicHandleRegistry&) = delete;
    BasicHandleRegistry& operator=(const BasicHandleRegistry&) = delete;
    ~BasicHandleRegistry() = default; // closing is the owner's explicit step

    std::string registerSsh(std::shared_ptr<Ssh> o) { return put(sshHandles_, std::move(o), "ssh"); }
    std::string registerShell(std::shared_ptr<Shell> o) { return put(shellHandles_, std::move(o), "shell"); }
    std::string registerSftp(std::shared_ptr<Sftp> o) { return put(sftpHandles_, std::move(o), "sftp"); }
    std::string registerSftpFile(std::shared_ptr<SftpFile> o) { return put(sftpFileHandles_, std::move(o), "sftpfile"); }
    std::string registerTunnel(std::shared_ptr<Tunnel> o) { return put(tunnelHandles_, std::move(o), "tunnel"); }
    std::string registerSocket(std::shared_ptr<Socket> o) { return put(socketHandles_, std::move(o), "socket"); }
    std::string registerSocketListener(std::shared_ptr<SocketListener> o) {
        return put(socketListenerHandles_, std::move(o), "socketlistener");
    }

    std::shared_ptr<Ssh> ssh(const std::string& id) const { return sshHandles_.get(id); }
    std::shared_ptr<Shell> shell(const std::string& id) const { return shellHandles_.get(id); }
    std::shared_ptr<Sftp> sftp(const std::string& id) const { return sftpHandles_.get(id); }
    std::shared_ptr<SftpFile> sftpFile(const std::string& id) const { return sftpFileHandles_.get(id); }
    std::shared_ptr<Socket> socket(const std::string& id) const { return socketHandles_.get(id); }
    std::shared_ptr<SocketListener> socketListener(const std::string& id) const {
        return socketListenerHandles_.get(id);
    }

    bool closeSsh(const std::string& id) { return closeAndRemove(sshHandles_, id); }
    bool closeShell(const std::string& id) { return closeAndRemove(shellHandles_, id); }
    bool closeSftp(const std::string& id) { return closeAndRemove(sftpHandles_, id); }
    bool closeSftpFile(const std::string& id) { return closeAndRemove(sftpFileHandles_, id); }
    bool closeTunnel(const std::string& id) { return closeAndRemove(tunnelHandles_, id); }
    bool closeSocket(const std::string& id) { return closeAndRemove(socketHandles_, id); }
    bool closeSocketListener(const std::string& id) { return closeAndRemove(socketListenerHandles_, id); }

    // Closes and removes the handle of whatever kind, as its close tool would;
    // false when no handle has that id.
    bool closeHandle(const std::string& id) {
        return closeSsh(id) || closeShell(id) || closeSftp(id) || closeSftpFile(id) || closeTunnel(id) ||
               closeSocket(id) || closeSocketListener(id);
    }
    // The handles a call registered, last first.
    void closeHandles(const std::vector<std::string>& ids) {
        for (auto it = ids.rbegin(); it != ids.rend(); ++it) closeHandle(*it);
    }

    // Closes and removes every handle, kind by kind; SSH clients first, which
    // ends what runs on their connections. The SSH clients close in parallel:
    // each waits for its DISCONNECT to be written and its transport to end.
    void close() {
        closeAllInParallel(sshHandles_);
        closeAll(shellHandles_);
        closeAll(sftpHandles_);
        closeAll(sftpFileHandles_);
        closeAll(tunnelHandles_);
        closeAll(socketHandles_);
        closeAll(socketListenerHandles_);
    }

    // The body of the handles resource: every kind in a fixed order, each a list.
    Json snapshot() const {
        Json out = Json::object();
        out["ssh"] = Json::array();
        for (const auto& [id, client] : sshHandles_.entries()) {
            Json entry = Json::object();
            entry["id"] = id;
            Kinds::describeSsh(*client, entry);
            entry["createdAt"] = createdAt(id);
            out["ssh"].push_back(std::move(entry));
        }
        out["shell"] = plainEntries(shellHandles_);
        out["sftp"] = plainEntries(sftpHandles_);
        out["sftpfile"] = plainEntries(sftpFileHandles_);
        out["tunnel"] = plainEntries(tunnelHandles_);
        out["socket"] = plainEntries(socketHandles_);
        out["socketlistener"] = plainEntries(socketListenerHandles_);
        return out;
    }

private:
    template <class T>
    std::string put(handles::HandleMap<T>& map, std::shared_ptr<T> object, const char* kind) {
        if (!object) throw common::util::IllegalArgumentException(std::string("Cannot register a null ") + kind + " handle");
        std::string id = handles::newHandleId(kind);
        handles::CallRecord::note(id); // first: a failure after it leaves no handle unrecorded
        map.put(id, std::move(object));
        creationTimes_.put(id, std::chrono::system_clock::now());
        return id;
    }

    template <class T>
    bool closeAndRemove(handles::HandleMap<T>& map, const std::string& id) {
        std::shared_ptr<T> object = map.take(id);
        creationTimes_.remove(id);
        if (!object) return false;
        try {
            Kinds::closeObject(*object);
        } catch (...) {
            return false; // the handle is gone all the same
        }
        return true;
    }

    template <class T>
    void closeAll(handles::HandleMap<T>& map) {
        for (const auto& entry : map.entries()) closeAndRemove(map, entry.first);
    }

    template <class T>
    void closeAllInParallel(handles::HandleMap<T>& map) {
        std::vector<std::thread> closing;
        for (const auto& entry : map.entries()) {
            try {
                closing.emplace_back([this, &map, id = entry.first] { closeAndRemove(map, id); });
            } catch (...) { // no thread to spare: this one closes it
                closeAndRemove(map, entry.first);
            }
        }
        for (std::thread& thread : closing) thread.join();
    }

    template <class T>
    Json plainEntries(const handles::HandleMap<T>& map) const {
        Json list = Json::array();
        for (const auto& entry : map.entries()) {
            Json e = Json::object();
            e["id"] = entry.first;
            e["createdAt"] = createdAt(entry.first);
            list.push_back(std::move(e));
        }
        return list;
    }

    Json createdAt(const std::string& id) const {
        const auto instant = creationTimes_.get(id);
        return instant ? Json(common::util::formatInstant(*instant)) : Json(nullptr);
    }

    handles::HandleMap<Ssh> sshHandles_;
    handles::HandleMap<Shell> shellHandles_;
    handles::HandleMap<Sftp> sftpHandles_;
    handles::HandleMap<SftpFile> sftpFileHandles_;
    handles::HandleMap<Tunnel> tunnelHandles_;
    handles::HandleMap<Socket> socketHandles_;
    handles::HandleMap<SocketListener> socketListenerHandles_;
    handles::CreationTimes creationTimes_;
};

using HandleRegistry = BasicHandleRegistry<HandleKinds>;
extern template class BasicHandleRegistry<HandleKinds>;

} // namespace mcp
