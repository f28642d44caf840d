#!/usr/bin/env python3
"""A private sshd, dropbear or ProFTPD (mod_sftp) on a free loopback port for the e2e tests, run as root.

    e2e_peer.py sshd|dropbear|proftpd DIR [--authorized-key PUB]... [--password] [--option K=V]...
                [--sftp-version V] [--second-group]

--sftp-version (ProFTPD) pins the SFTP versions it accepts ("6", "4", "1-6").
--second-group makes sure the test user is also in the group sshtestgrp (made
when missing and kept, like the user), so that a test can change a file's group.

Host keys, configuration and the daemon's log live in DIR (the caller removes
it). One JSON line on stdout once the daemon listens: port, pid, log, and the
password when --password asked for one. Then commands on stdin, one a line:
"stop" stops the daemon and its session processes (each by PID) and answers
"stopped". End of stdin or SIGTERM: the daemon is stopped, the test user's
password is "*" again and dropbear's keys file is put back; the locks go with
this process. The password is never written anywhere but that one line.
"""
import fcntl
import json
import os
import pwd
import secrets
import signal
import socket
import string
import subprocess
import sys
import time

USER = "sshtest"
SECOND_GROUP = "sshtestgrp"
LOCK_FILE = "/run/zentrope-sshtest.lock"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listens_on(pid, port):
    """Whether the process holds a listening socket on the loopback port: a
    free port handed to two peers at once, or a probe the kernel connected to
    itself, would otherwise pass for this peer."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                        inodes.add(fields[9])
        except OSError:
            pass
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                link = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if link.startswith("socket:[") and link[8:-1] in inodes:
                return True
    except OSError:
        pass
    return False


# A loaded machine starts its peers late: the waits take the tests' time scale.
TIME_SCALE = float(os.environ.get("ZENTROPE_TEST_TIME_SCALE", "4"))


def wait_listening(proc, port):
    for _ in range(int(200 * TIME_SCALE)):
        if proc.poll() is not None:
            return False
        if listens_on(proc.pid, port):
            # One connection still, which the callers' counts of sshd's log allow for.
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=1):
                    return True
            except OSError:
                pass
        time.sleep(0.05)
    return False


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def ensure_second_group():
    subprocess.run(["/usr/sbin/groupadd", "-f", SECOND_GROUP], check=True)
    subprocess.run(["/usr/sbin/usermod", "-a", "-G", SECOND_GROUP, USER], check=True)


def proftpd_config(directory, port, key, sftp_versions):
    d = directory
    versions = f'  SFTPClientMatch ".*" sftpProtocolVersion {sftp_versions}\n' if sftp_versions else ""
    # SocketBindTight with DefaultAddress binds loopback alone; keys only in RFC 4716.
    return (f'ServerName "sftp-e2e"\nServerType standalone\nPort {port}\nDefaultAddress 127.0.0.1\n'
            f"SocketBindTight on\nUseIPv6 off\nUser nobody\nGroup nogroup\nPidFile {d}/proftpd.pid\n"
            f"ScoreboardFile {d}/proftpd.scoreboard\nDelayTable {d}/proftpd.delay\nSystemLog {d}/proftpd.log\n"
            "TransferLog none\nWtmpLog off\nUseReverseDNS off\nAuthOrder mod_auth_unix.c\nAuthPAM off\n"
            "RequireValidShell off\nUmask 022\nAllowOverwrite on\nAllowStoreRestart on\n"
            "ModulePath /usr/lib/proftpd\nLoadModule mod_sftp.c\n"
            f"<IfModule mod_sftp.c>\n  SFTPEngine on\n  SFTPLog {d}/sftp.log\n  SFTPHostKey {key}\n"
            f"  SFTPAuthMethods publickey\n  SFTPAuthorizedUserKeys file:{d}/authorized_keys/%u\n{versions}"
            "</IfModule>\n")


class Peer:
    def __init__(self, kind, directory, keys, password, options, sftp_version=None):
        self.kind, self.dir, self.keys, self.options = kind, directory, keys, options
        self.sftp_version = sftp_version
        self.proc = None
        self.password = None
        self.lock = None
        self.keys_lock = None
        self.keys_file = None
        self.keys_before = None
        if password:
            self.set_password()

    def set_password(self):
        self.lock = os.open(LOCK_FILE, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
        fcntl.flock(self.lock, fcntl.LOCK_EX)
        alphabet = string.ascii_letters + string.digits
        self.password = "".join(secrets.choice(alphabet) for _ in range(20))
        subprocess.run(["/usr/sbin/chpasswd"], input=f"{USER}:{self.password}\n", text=True, check=True)

    def authorized_keys(self):
        return "".join(open(k).read() for k in self.keys)

    def start(self):
        port = free_port()
        log = os.path.join(self.dir, f"{self.kind}.log")
        os.chmod(self.dir, 0o755)  # sshd reads the keys file as the test user
        if self.kind == "sshd":
            key = os.path.join(self.dir, "ssh_host_ed25519_key")
            subprocess.run(["/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], check=True)
            keys = os.path.join(self.dir, "authorized_keys")
            with open(keys, "w") as f:
                f.write(self.authorized_keys())
            os.chmod(keys, 0o644)
            config = os.path.join(self.dir, "sshd_config")
            with open(config, "w") as f:
                f.write(f"Port {port}\nListenAddress 127.0.0.1\nHostKey {key}\n"
                        f"PidFile {os.path.join(self.dir, 'sshd.pid')}\nLogLevel DEBUG2\n"
                        f"AuthorizedKeysFile {keys}\nStrictModes no\nUsePAM no\nPasswordAuthentication yes\n")
            os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
            argv = ["/usr/sbin/sshd", "-D", "-e", "-f", config]
            for option in self.options:
                argv += ["-o", option]
        elif self.kind == "proftpd":
            key = os.path.join(self.dir, "host_ed25519")
            subprocess.run(["/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], check=True)
            os.chmod(key, 0o600)  # it refuses a key others may read
            keys_dir = os.path.join(self.dir, "authorized_keys")
            os.makedirs(keys_dir, mode=0o755, exist_ok=True)
            converted = "".join(subprocess.run(["/usr/bin/ssh-keygen", "-e", "-f", k], check=True,
                                               capture_output=True, text=True).stdout for k in self.keys)
            with open(os.path.join(keys_dir, USER), "w") as f:
                f.write(converted)
            os.chmod(os.path.join(keys_dir, USER), 0o644)
            config = os.path.join(self.dir, "proftpd.conf")
            with open(config, "w") as f:
                f.write(proftpd_config(self.dir, port, key, self.sftp_version))
            log = os.path.join(self.dir, "sftp.log")
            argv = ["/usr/sbin/proftpd", "-n", "-c", config]
        else:
            key = os.path.join(self.dir, "dropbear_ed25519_host_key")
            subprocess.run(["/usr/bin/dropbearkey", "-t", "ed25519", "-f", key],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.write_dropbear_keys()
            argv = ["/usr/sbin/dropbear", "-F", "-E", "-r", key, "-p", f"127.0.0.1:{port}"]
        out_path = os.path.join(self.dir, "proftpd.stderr") if self.kind == "proftpd" else log
        with open(out_path, "w") as out:
            self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=out)
        if not wait_listening(self.proc, port):
            raise RuntimeError(f"{self.kind} did not start: {open(out_path).read()}")
        if self.kind == "sshd":
            # The readiness probe's connection is logged before the caller counts any of its own.
            for _ in range(int(200 * TIME_SCALE)):
                if "Connection from" in open(log).read():
                    break
                time.sleep(0.025)
        info = {"port": port, "pid": self.proc.pid, "log": log}
        if self.password is not None:
            info["password"] = self.password
        return info

    # dropbear reads keys only from ~sshtest/.ssh/authorized_keys: under a lock
    # on that directory, what was there goes back at the end.
    def write_dropbear_keys(self):
        user = pwd.getpwnam(USER)
        ssh = os.path.join(user.pw_dir, ".ssh")
        if not os.path.isdir(ssh):
            os.mkdir(ssh, 0o700)
            os.chown(ssh, user.pw_uid, user.pw_gid)
        self.keys_lock = os.open(ssh, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        fcntl.flock(self.keys_lock, fcntl.LOCK_EX)
        self.keys_file = os.path.join(ssh, "authorized_keys")
        if os.path.exists(self.keys_file):
            self.keys_before = open(self.keys_file).read()
        with open(self.keys_file, "w") as f:
            f.write(self.authorized_keys())
        os.chown(self.keys_file, user.pw_uid, user.pw_gid)
        os.chmod(self.keys_file, 0o600)

    def stop(self):
        if self.proc is None or self.proc.poll() is not None:
            return
        sessions = children(self.proc.pid)
        self.proc.terminate()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        for pid in sessions:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass

    def cleanup(self):
        self.stop()
        if self.password is not None:
            subprocess.run(["/usr/sbin/usermod", "-p", "*", USER], check=False)
            self.password = None
        if self.lock is not None:
            os.close(self.lock)
            self.lock = None
        if self.keys_file is not None:
            if self.keys_before is not None:
                with open(self.keys_file, "w") as f:
                    f.write(self.keys_before)
            else:
                os.remove(self.keys_file)
            self.keys_file = None
        if self.keys_lock is not None:
            os.close(self.keys_lock)
            self.keys_lock = None


def main():
    args = sys.argv[1:]
    if len(args) < 2 or args[0] not in ("sshd", "dropbear", "proftpd"):
        print(__doc__, file=sys.stderr)
        return 2
    kind, directory, rest = args[0], args[1], args[2:]
    keys, options, password, sftp_version, second_group = [], [], False, None, False
    while rest:
        flag = rest.pop(0)
        if flag == "--authorized-key":
            keys.append(rest.pop(0))
        elif flag == "--option":
            options.append(rest.pop(0))
        elif flag == "--password":
            password = True
        elif flag == "--sftp-version":
            sftp_version = rest.pop(0)
        elif flag == "--second-group":
            second_group = True
        else:
            print(f"unknown argument {flag}", file=sys.stderr)
            return 2

    def on_term(signum, frame):
        raise SystemExit(0)

    signal.signal(signal.SIGTERM, on_term)
    if second_group:
        ensure_second_group()
    peer = Peer(kind, directory, keys, password, options, sftp_version)
    try:
        print(json.dumps(peer.start()), flush=True)
        for line in sys.stdin:
            if line.strip() == "stop":
                peer.stop()
                print("stopped", flush=True)
    finally:
        peer.cleanup()
    return 0


if __name__ == "__main__":
    sys.exit(main())
