// The tool catalogue: names, descriptions and input schema texts, in the
// order clients see them listed. Property order inside each schema is part
// of the listing, so the texts are written in that order.
#include "mcp/McpToolset.hpp"

namespace mcp {

// Supplies the fixed table of tools, each with a name, a description and a JSON Schema text for
// its input. The texts are raw strings, so a malformed one still compiles and fails only when
// nameTable() parses it, which also needs a "properties" object in each schema. There, every
// top-level property of type "string" must have a row in KINDS: a new string "label" on
// socket_open without one makes argumentKind() return nothing and the build of the table throw
// std::logic_error. Members nested under "options" are not looked at. A "default" here is schema
// text only; intArg() and its siblings take their fallback from the caller, so both must be
// changed together.
const std::vector<McpToolset::CatalogueEntry>& McpToolset::catalogue() {
    // Built once on first use and never changed: safe to read from any thread.
    static const std::vector<CatalogueEntry> entries = {
        {"torvane_register", "Register this MCP runtime as an Torvane device using OAuth device flow.",
         R"({"type":"object","properties":{
"serverUrl":{"type":"string"},
"clientId":{"type":"string","default":"torvane-cli"},
"scope":{"type":"string","default":"signing"},
"deviceName":{"type":"string"},
"pollIntervalSeconds":{"type":"integer","default":5},
"maxWaitSeconds":{"type":"integer","default":600},
"waitForAuthorization":{"type":"boolean","default":false},
"ignoreSslTrust":{"type":"boolean","default":false},
"setDefault":{"type":"boolean","default":true}},
"required":["serverUrl"]})"},

        // The only schema without a "required" list.
        {"torvane_status", "List local Torvane registrations and token state.",
         R"({"type":"object","properties":{
"serverUrl":{"type":"string"}}})"},

        {"torvane_register_poll", "Poll Torvane OAuth device flow using a previously returned device code.",
         R"({"type":"object","properties":{
"serverUrl":{"type":"string"},
"deviceCode":{"type":"string"},
"clientId":{"type":"string","default":"torvane-cli"},
"verificationUri":{"type":"string"},
"userCode":{"type":"string"},
"pollIntervalSeconds":{"type":"integer","default":5},
"maxWaitSeconds":{"type":"integer","default":600},
"ignoreSslTrust":{"type":"boolean","default":false},
"setDefault":{"type":"boolean","default":true}},
"required":["serverUrl","deviceCode"]})"},

        {"torvane_revoke_device", "Revoke an Torvane device by id.",
         R"({"type":"object","properties":{
"serverUrl":{"type":"string"},
"deviceId":{"type":"string"},
"ignoreSslTrust":{"type":"boolean","default":false}},
"required":["deviceId"]})"},

        {"ssh_connect", "Open an SSH connection and return a handle.",
         R"({"type":"object","properties":{
"host":{"type":"string"},
"port":{"type":"integer","default":22},
"username":{"type":"string"},
"password":{"type":"string"},
"privateKeyPath":{"type":"string"},
"privateKeyPassphrase":{"type":"string"},
"keyboardInteractivePassword":{"type":"boolean","default":false},
"connectTimeoutMs":{"type":"integer","default":30000},
"torvaneEnabled":{"type":"boolean","default":true},
"torvaneServer":{"type":"string"},
"torvaneIgnoreSslTrust":{"type":"boolean","default":false},
"torvaneCertificateType":{"type":"string","default":"ED25519"},
"torvaneTimezone":{"type":"string"}},
"required":["host","username"]})"},

        {"ssh_status", "Get status for one SSH handle.",
         R"({"type":"object","properties":{
"sshHandle":{"type":"string"}},
"required":["sshHandle"]})"},

        {"ssh_close", "Close an SSH handle.",
         R"({"type":"object","properties":{
"sshHandle":{"type":"string"}},
"required":["sshHandle"]})"},

        {"socket_open", "Open a local raw TCP socket and return a handle.",
         R"({"type":"object","properties":{
"host":{"type":"string"},
"port":{"type":"integer"},
"connectTimeoutMs":{"type":"integer","default":30000},
"options":{"type":"object","properties":{
"tcpNoDelay":{"type":"boolean"},
"keepAlive":{"type":"boolean"},
"reuseAddress":{"type":"boolean"},
"oobInline":{"type":"boolean"},
"sendBufferSize":{"type":"integer"},
"receiveBufferSize":{"type":"integer"},
"soTimeoutMs":{"type":"integer"},
"lingerSeconds":{"type":"integer"},
"trafficClass":{"type":"integer"}}}},
"required":["host","port"]})"},

        {"socket_status", "Get status and metadata for one socket handle.",
         R"({"type":"object","properties":{
"socketHandle":{"type":"string"}},
"required":["socketHandle"]})"},

        {"socket_set_options", "Update options on an open socket handle.",
         R"({"type":"object","properties":{
"socketHandle":{"type":"string"},
"options":{"type":"object","properties":{
"tcpNoDelay":{"type":"boolean"},
"keepAlive":{"type":"boolean"},
"reuseAddress":{"type":"boolean"},
"oobInline":{"type":"boolean"},
"sendBufferSize":{"type":"integer"},
"receiveBufferSize":{"type":"integer"},
"soTimeoutMs":{"type":"integer"},
"lingerSeconds":{"type":"integer"},
"trafficClass":{"type":"integer"}}}},
"required":["socketHandle"]})"},

        {"socket_write", "Write bytes to an open socket handle.",
         R"({"type":"object","properties":{
"socketHandle":{"type":"string"},
"data":{"type":"string"},
"base64":{"type":"boolean","default":false},
"flush":{"type":"boolean","default":true}},
"required":["socketHandle","data"]})"},

        {"socket_read", "Read bytes from an open socket handle.",
         R"({"type":"object","properties":{
"socketHandle":{"type":"string"},
"maxBytes":{"type":"integer","default":8192},
"waitMs":{"type":"integer","default":250},
"base64":{"type":"boolean","default":false}},
"required":["socketHandle"]})"},

        {"socket_close", "Close a socket handle.",
         R"({"type":"object","properties":{
"socketHandle":{"type":"string"}},
"required":["socketHandle"]})"},

        {"socket_listen_open", "Open a local listening socket and return a listener handle.",
         R"({"type":"object","properties":{
"bindAddress":{"type":"string","default":"127.0.0.1"},
"bindPort":{"type":"integer"},
"backlog":{"type":"integer","default":50},
"options":{"type":"object","properties":{
"reuseAddress":{"type":"boolean"},
"receiveBufferSize":{"type":"integer"},
"soTimeoutMs":{"type":"integer"}}}},
"required":["bindPort"]})"},

        {"socket_listen_accept", "Accept a connection from a listener handle and return a socket handle.",
         R"({"type":"object","properties":{
"socketListenerHandle":{"type":"string"},
"timeoutMs":{"type":"integer","default":30000},
"options":{"type":"object","properties":{
"tcpNoDelay":{"type":"boolean"},
"keepAlive":{"type":"boolean"},
"reuseAddress":{"type":"boolean"},
"oobInline":{"type":"boolean"},
"sendBufferSize":{"type":"integer"},
"receiveBufferSize":{"type":"integer"},
"soTimeoutMs":{"type":"integer"},
"lingerSeconds":{"type":"integer"},
"trafficClass":{"type":"integer"}}}},
"required":["socketListenerHandle"]})"},

        {"socket_listen_close", "Close a listener socket handle.",
         R"({"type":"object","properties":{
"socketListenerHandle":{"type":"string"}},
"required":["socketListenerHandle"]})"},

        {"shell_open", "Open a shell or exec command on an SSH connection.",
         R"({"type":"object","properties":{
"sshHandle":{"type":"string"},
"pty":{"type":"boolean","default":true},
"term":{"type":"string","default":"xterm"},
"cols":{"type":"integer","default":120},
"rows":{"type":"integer","default":40},
"command":{"type":"string"},
"timeoutMs":{"type":"integer","default":30000}},
"required":["sshHandle"]})"},

        {"shell_write", "Write data to an open shell handle.",
         R"({"type":"object","properties":{
"shellHandle":{"type":"string"},
"data":{"type":"string"},
"appendNewline":{"type":"boolean","default":true}},
"required":["shellHandle","data"]})"},

        {"shell_read", "Read available stdout/stderr bytes from a shell handle.",
         R"({"type":"object","properties":{
"shellHandle":{"type":"string"},
"maxBytes":{"type":"integer","default":8192},
"base64":{"type":"boolean","default":false}},
"required":["shellHandle"]})"},

        {"shell_close", "Close a shell handle.",
         R"({"type":"object","properties":{
"shellHandle":{"type":"string"}},
"required":["shellHandle"]})"},

        {"sftp_open", "Open an SFTP client from an SSH handle.",
         R"({"type":"object","properties":{
"sshHandle":{"type":"string"},
"remotePath":{"type":"string","default":"/"}},
"required":["sshHandle"]})"},

        {"sftp_close", "Close an SFTP handle.",
         R"({"type":"object","properties":{
"sftpHandle":{"type":"string"}},
"required":["sftpHandle"]})"},

        {"sftp_pwd", "Get the current remote working directory of an SFTP client.",
         R"({"type":"object","properties":{
"sftpHandle":{"type":"string"}},
"required":["sftpHandle"]})"},

        {"sftp_cd", "Change the current remote working directory of an SFTP client.",
         R"({"type":"object","properties":{
"sftpHandle":{"type":"string"},
"path":{"type":"string"}},
"required":["sftpHandle","path"]})"},

        {"sftp_ls", "List files in a remote directory.",
         R"({"type":"object","properties":{
"sftpHandle":{"type":"string"},
"path":{"type":"string"},
"filter":{"type":"string"},
"regexFilter":{"type":"boolean","default":false},
"maximumFiles":{"type":"integer","default":0}},
"required":["sftpHandle"]})"},

        {"sftp_stat", "Get attributes of a remote file or directory.",
         R"({"type":"object","properties":{
"sftpHandle":{"type":"string"},
"path":{"type":"string"},
"followLink":{"type":"boolean","default":true}},
"required":["sftpHandle","path"]})"},

        {"sftp_mkdir", "Create a remote directory.",
         R"({"type":"object","properties":{
"sftpHandle":{"type":"string"},
"path":{"type":"string"},
"parents":{"type":"boolean","default":false}},
"required":["sftpHandle","path"]})"},

        {"sftp_rmdir", "Remove a remote directory.",
         R"({"type":"object","properties":{
"sftpHandle":{"type":"string"},
"path":{"type":"string"}},
"required":["sftpHandle","path"]})"},

        {"sftp_rm", "Remove a remote file or directory tree.",
         R"({"type":"object","properties":{
"sftpHandle":{"type":"string"},
"path":{"type":"string"},
"recursive":{"type":"boolean","default":false},
"force":{"type":"boolean","default":false}},
"required":["sftpHandle","path"]})"},

        {"sftp_rename", "Rename a remote file or directory.",
         R"({"type":"object","properties":{
"sftpHandle":{"type":"string"},
"oldPath":{"type":"string"},
"newPath":{"type":"string"},
"posix":{"type":"boolean","default":false}},
"required":["sftpHandle","oldPath","newPath"]})"},

        {"sftp_symlink", "Create a symbolic link on the remote server.",
         R"({"type":"object","properties":{
"sftpHandle":{"type":"string"},
"target":{"type":"string"},
"linkPath":{"type":"string"}},
"required":["sftpHandle","target","linkPath"]})"},

        {"sftp_chmod", "Change permissions of a remote file or directory.",
         R"({"type":"object","properties":{
"sftpHandle":{"type":"string"},
"path":{"type":"string"},
"permissions":{"type":"string"}},
"required":["sftpHandle","path","permissions"]})"},

        {"sftp_chown", "Change owner/group of a remote file or directory.",
         R"({"type":"object","properties":{
"sftpHandle":{"type":"string"},
"path":{"type":"string"},
"owner":{"type":"string"},
"group":{"type":"string"}},
"required":["sftpHandle","path"]})"},

        {"sftp_file_open", "Open a remote file for random access and return an SFTP file handle.",
         R"({"type":"object","properties":{
"sftpHandle":{"type":"string"},
"path":{"type":"string"},
"read":{"type":"boolean","default":true},
"write":{"type":"boolean","default":false},
"create":{"type":"boolean","default":false},
"truncate":{"type":"boolean","default":false},
"append":{"type":"boolean","default":false}},
"required":["sftpHandle","path"]})"},

        {"sftp_file_read", "Read bytes from an open SFTP file handle at a given offset.",
         R"({"type":"object","properties":{
"sftpFileHandle":{"type":"string"},
"offset":{"type":"integer"},
"length":{"type":"integer"},
"base64":{"type":"boolean","default":false}},
"required":["sftpFileHandle","offset","length"]})"},

        {"sftp_file_write", "Write bytes to an open SFTP file handle at a given offset.",
         R"({"type":"object","properties":{
"sftpFileHandle":{"type":"string"},
"offset":{"type":"integer"},
"data":{"type":"string"},
"base64":{"type":"boolean","default":true}},
"required":["sftpFileHandle","offset","data"]})"},

        {"sftp_file_close", "Close an SFTP file handle.",
         R"({"type":"object","properties":{
"sftpFileHandle":{"type":"string"}},
"required":["sftpFileHandle"]})"},

        // Both tunnel schemas require the TCP endpoints whatever the protocol.
        {"tunnel_open_local", "Open a local tunnel and return a handle.",
         R"({"type":"object","properties":{
"sshHandle":{"type":"string"},
"protocol":{"type":"string","default":"tcp","enum":["tcp","unix"]},
"bindAddress":{"type":"string"},
"bindPort":{"type":"integer"},
"destinationAddress":{"type":"string"},
"destinationPort":{"type":"integer"},
"bindPath":{"type":"string"},
"destinationPath":{"type":"string"}},
"required":["sshHandle","bindAddress","bindPort","destinationAddress","destinationPort"]})"},

        {"tunnel_open_remote", "Open a remote tunnel and return a handle.",
         R"({"type":"object","properties":{
"sshHandle":{"type":"string"},
"protocol":{"type":"string","default":"tcp","enum":["tcp","unix"]},
"bindAddress":{"type":"string"},
"bindPort":{"type":"integer"},
"destinationAddress":{"type":"string"},
"destinationPort":{"type":"integer"},
"bindPath":{"type":"string"},
"destinationPath":{"type":"string"}},
"required":["sshHandle","bindAddress","bindPort","destinationAddress","destinationPort"]})"},

        {"tunnel_close", "Close a tunnel handle.",
         R"({"type":"object","properties":{
"tunnelHandle":{"type":"string"}},
"required":["tunnelHandle"]})"},

        {"scp_copy_to", "Upload files to a remote host using legacy SCP via an SSH handle.",
         R"({"type":"object","properties":{
"sshHandle":{"type":"string"},
"localPath":{"type":"string"},
"remotePath":{"type":"string"},
"recursive":{"type":"boolean","default":false}},
"required":["sshHandle","localPath","remotePath"]})"},

        {"scp_copy_from", "Download files from a remote host using legacy SCP via an SSH handle.",
         R"({"type":"object","properties":{
"sshHandle":{"type":"string"},
"remotePath":{"type":"string"},
"localPath":{"type":"string"},
"recursive":{"type":"boolean","default":false}},
"required":["sshHandle","remotePath","localPath"]})"},

        {"sftp_remove_guard", "Policy-gated helper for destructive file operations.",
         R"({"type":"object","properties":{
"sftpHandle":{"type":"string"},
"path":{"type":"string"},
"recursive":{"type":"boolean","default":false},
"confirm":{"type":"boolean","default":false}},
"required":["sftpHandle","path"]})"},
    };
    // The reference is to a function-local static, so it stays valid after the call and callers
    // can walk the entries without copying the schema texts. nameTable() does so once and keeps
    // its own digest, keyed by tool name, for checkNames(). For tunnel_open_local it skips the
    // integer ports, drops sshHandle as a HANDLE, and keeps five arguments: protocol, bindPath and
    // destinationPath as NAME, destinationAddress as HOST, and bindAddress as BIND_HOST, because
    // the tool's own row wins over the general one. Tool names must stay unique, since two entries
    // with one name would pile their arguments into the same list.
    return entries;
}

} // namespace mcp
