#pragma once
// What a key-file call throws, as text for the tables of the key-file tests.
#include "common/publickey/InvalidPassphraseException.hpp"
#include "common/ssh/SshIOException.hpp"
#include "common/util/Errors.hpp"

#include <exception>
#include <string>

namespace testsupport {

// "Invalid:", "SshIO:" (with the carried error's text), "IO:" or "Other:" and the
// message of what f throws; "OK" when it returns.
template <class F>
std::string outcome(F&& f) {
    try {
        f();
        return "OK";
    } catch (const common::publickey::InvalidPassphraseException& e) {
        return "Invalid:" + std::string(e.what());
    } catch (const common::ssh::SshIOException& e) {
        return "SshIO:" + std::string(e.getRealException().what());
    } catch (const common::util::IOException& e) {
        return "IO:" + std::string(e.what());
    } catch (const std::exception& e) {
        return "Other:" + std::string(e.what());
    }
}

} // namespace testsupport
