// A process of its own that checks hosts against a known_hosts file as a
// connect does under accept-new, for the test of processes recording at once:
//     known_hosts_recorder FILE KEY_BASE64 HOSTS SEED
// checks the key for host-<i>.example port 2000+i, for i below HOSTS in an
// order shuffled by SEED, once it reads end of input on standard input (the
// start signal): the file read for the connect, a pause where the key
// exchange would run, then the check, which records the new host.
// Exit status 0, or 1 with the error on standard error.
#include "client/KnownHosts.hpp"
#include "common/publickey/InstallComponents.hpp"
#include "common/publickey/SshPublicKeyFileFactory.hpp"
#include "common/ssh/components/SshPublicKey.hpp"
#include "common/util/Base64.hpp"
#include "common/util/ProcessSettings.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: known_hosts_recorder FILE KEY_BASE64 HOSTS SEED\n");
        return 1;
    }
    try {
        common::publickey::installComponents();
        common::util::ProcessSettings::set(client::KnownHosts::FILE_SETTING, argv[1]);
        common::util::ProcessSettings::set(client::KnownHosts::POLICY_SETTING, "accept-new");
        const auto key = common::publickey::SshPublicKeyFileFactory::decodeSSH2PublicKey(
            common::util::Base64::decodeStrict(argv[2]));
        std::vector<int> order(static_cast<std::size_t>(std::stoi(argv[3])));
        std::iota(order.begin(), order.end(), 0);
        std::mt19937 random(static_cast<std::mt19937::result_type>(std::stoul(argv[4])));
        std::shuffle(order.begin(), order.end(), random);
        char ignored;
        while (::read(STDIN_FILENO, &ignored, 1) > 0) {
        }
        for (const int i : order) {
            const std::string host = "host-" + std::to_string(i) + ".example";
            const auto hosts = client::KnownHosts::fromSettings(host, 2000 + i);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            hosts->verify(host, 2000 + i, *key);
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
