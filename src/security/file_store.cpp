#include "security/file_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base64.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "platform/atomic_file.hpp"
#include "security/credential.hpp"
#include "security/user_key.hpp"

namespace kestrune::security {
namespace file_store_detail {

constexpr std::string_view kLogTarget = "kestrune_security::file_store";

std::mutex& store_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::string errno_text(int err) {
    return std::error_code(err, std::generic_category()).message();
}

core::Error os_error(int err, const std::filesystem::path& path) {
    return core::Error(fmt::format("{}: {}", errno_text(err), path.string()), err);
}

core::Result<StoredSecret> decode_stored_secret(const nlohmann::json& value) {
    if (!value.is_object()) return core::fail(core::json::invalid_type(value, "struct StoredSecret"));
    StoredSecret out;
    auto scheme = value.find("scheme");
    if (scheme == value.end()) return core::fail(core::json::missing_field("scheme"));
    if (!scheme->is_string()) return core::fail(core::json::invalid_type(*scheme, "a string"));
    auto text = value.find("value");
    if (text == value.end()) return core::fail(core::json::missing_field("value"));
    if (!text->is_string()) return core::fail(core::json::invalid_type(*text, "a string"));
    auto stamp = value.find("updated_at_ms");
    if (stamp == value.end()) return core::fail(core::json::missing_field("updated_at_ms"));
    if (stamp->is_number_unsigned()) {
        auto v = stamp->get<uint64_t>();
        if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            return core::fail(core::json::invalid_value(*stamp, "i64"));
        }
        out.updated_at_ms = static_cast<int64_t>(v);
    } else if (stamp->is_number_integer()) {
        out.updated_at_ms = stamp->get<int64_t>();
    } else {
        return core::fail(core::json::invalid_type(*stamp, "i64"));
    }
    out.scheme = scheme->get<std::string>();
    out.value = text->get<std::string>();
    return out;
}

// Writes `text` to `path` with mode 0600 and flushes it to disk. `exclusive` refuses an existing
// file instead of truncating it.
core::Status write_private_file(const std::filesystem::path& path, std::string_view text, bool exclusive) {
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (exclusive ? O_EXCL : O_TRUNC);
    int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0) return core::fail(os_error(errno, path));
    // An older file of the same name may have been created with wider permissions.
    if (::fchmod(fd, 0600) != 0) {
        int err = errno;
        ::close(fd);
        return core::fail(os_error(err, path));
    }
    size_t written = 0;
    while (written < text.size()) {
        ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            return core::fail(os_error(err, path));
        }
        written += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) {
        int err = errno;
        ::close(fd);
        return core::fail(os_error(err, path));
    }
    if (::close(fd) != 0) return core::fail(os_error(errno, path));
    return core::ok();
}

// Each missing folder is created user-only: the data root holds the store and the credentials.
core::Status make_private_dirs(const std::filesystem::path& dir) {
    std::filesystem::path partial;
    for (const auto& part : dir) {
        partial /= part;
        if (partial.empty() || partial == partial.root_path()) continue;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return core::fail(os_error(errno, partial));
    }
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) return core::fail(os_error(ENOTDIR, dir));
    return core::ok();
}

void sync_dir(const std::filesystem::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Keeps the content of a file we could not use before it is replaced, so no stored key is lost.
core::Status copy_aside(const std::filesystem::path& dir, const CredentialFileRead& read) {
    auto source = credential_file_path(dir);
    std::string text = read.raw_text;
    if (read.state == CredentialFileState::unreadable) {
        std::error_code ec;
        auto size = std::filesystem::file_size(source, ec);
        if (ec) {
            return core::fail(
                core::Error(ec.message())
                    .context(fmt::format(
                        "credential file {} could not be read and could not be copied aside; refusing to replace it",
                        source.string())));
        }
        int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return core::fail(
                os_error(errno, source)
                    .context(fmt::format(
                        "credential file {} could not be read and could not be copied aside; refusing to replace it",
                        source.string())));
        }
        text.resize(size);
        size_t got = 0;
        while (got < size) {
            ssize_t n = ::read(fd, text.data() + got, size - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        ::close(fd);
        text.resize(got);
    }
    auto stamp = filetime_now_ms();
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto target = dir / fmt::format("{}.corrupt-{}", kCredentialFileName, stamp + attempt);
        auto written = write_private_file(target, text, /*exclusive=*/true);
        if (written) {
            core::log::warn(kLogTarget, "credential file copied aside before it is replaced",
                            {{"path", source.string()}, {"copy", target.string()}});
            return core::ok();
        }
        if (written.error().code() != EEXIST) {
            return core::fail(written.error().context(fmt::format(
                "failed to copy the unusable credential file {} aside; refusing to replace it", source.string())));
        }
    }
    return core::fail(
        fmt::format("failed to copy the unusable credential file {} aside; refusing to replace it", source.string()));
}

}  // namespace file_store_detail

std::unique_lock<std::mutex> lock_credential_store() {
    return std::unique_lock<std::mutex>(file_store_detail::store_mutex());
}

std::filesystem::path credential_file_path(const std::filesystem::path& dir) {
    return dir / kCredentialFileName;
}

core::Result<CredentialFile> decode_credential_file(std::string_view text) {
    auto parsed = TRY(core::json::parse_strict(text));
    if (!parsed.is_object()) return core::fail(core::json::invalid_type(parsed, "struct CredentialFile"));
    CredentialFile out;
    if (auto version = parsed.find("version"); version != parsed.end()) {
        if (!version->is_number_unsigned() && !(version->is_number_integer() && version->get<int64_t>() >= 0)) {
            return core::fail(core::json::invalid_type(*version, "u32"));
        }
        auto v = version->get<uint64_t>();
        if (v > std::numeric_limits<uint32_t>::max()) return core::fail(core::json::invalid_value(*version, "u32"));
        out.version = static_cast<uint32_t>(v);
    }
    if (auto entries = parsed.find("entries"); entries != parsed.end()) {
        if (!entries->is_object()) return core::fail(core::json::invalid_type(*entries, "a map"));
        for (const auto& [service, accounts] : entries->items()) {
            if (!accounts.is_object()) {
                return core::fail(core::json::invalid_type(accounts, "a map"));
            }
            auto& target = out.entries[service];
            for (const auto& [account, stored] : accounts.items()) {
                auto secret = file_store_detail::decode_stored_secret(stored);
                if (!secret) return core::fail(secret.error());
                target.emplace(account, std::move(*secret));
            }
        }
    }
    return out;
}

core::Result<std::string> encode_credential_file(const CredentialFile& document) {
    try {
        nlohmann::ordered_json entries = nlohmann::ordered_json::object();
        for (const auto& [service, accounts] : document.entries) {
            nlohmann::ordered_json by_account = nlohmann::ordered_json::object();
            for (const auto& [account, secret] : accounts) {
                nlohmann::ordered_json entry = nlohmann::ordered_json::object();
                entry["scheme"] = secret.scheme;
                entry["value"] = secret.value;
                entry["updated_at_ms"] = secret.updated_at_ms;
                by_account[account] = std::move(entry);
            }
            entries[service] = std::move(by_account);
        }
        nlohmann::ordered_json root = nlohmann::ordered_json::object();
        root["version"] = document.version;
        root["entries"] = std::move(entries);
        // Strict UTF-8: a name that cannot be written exactly must not be stored under another.
        return root.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
    } catch (const std::exception& e) {
        return core::fail(core::Error(e.what()).context("failed to encode credential file"));
    }
}

CredentialFileRead read_credential_file_detailed(const std::filesystem::path& dir) {
    namespace d = file_store_detail;
    CredentialFileRead out;
    auto path = credential_file_path(dir);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int err = errno;
    std::string text;
    if (fd >= 0) {
        char buffer[8192];
        for (;;) {
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                err = errno;
                ::close(fd);
                fd = -2;
                break;
            }
            if (n == 0) break;
            text.append(buffer, static_cast<size_t>(n));
        }
        if (fd >= 0) ::close(fd);
    }
    if (fd == -1 && (err == ENOENT || err == ENOTDIR)) {
        out.state = CredentialFileState::missing;
        return out;
    }
    if (fd < 0) {
        out.state = CredentialFileState::unreadable;
        out.error = d::errno_text(err);
        core::log::warn(d::kLogTarget, "credential file unreadable; treating as empty",
                        {{"error", out.error}, {"path", path.string()}});
        return out;
    }
    auto decoded = decode_credential_file(text);
    if (!decoded) {
        out.state = CredentialFileState::corrupt;
        out.error = decoded.error().full_text();
        out.raw_text = std::move(text);
        core::log::warn(d::kLogTarget, "credential file corrupted; treating as empty",
                        {{"error", out.error}, {"path", path.string()}});
        return out;
    }
    out.state = CredentialFileState::ok;
    out.document = std::move(*decoded);
    return out;
}

CredentialFile read_credential_file(const std::filesystem::path& dir) {
    return read_credential_file_detailed(dir).document;
}

core::Status write_credential_file(const std::filesystem::path& dir, const CredentialFile& document) {
    namespace d = file_store_detail;
    if (auto made = d::make_private_dirs(dir); !made) {
        return core::fail(made.error().context(fmt::format("failed to create data dir {}", dir.string())));
    }
    auto final_path = credential_file_path(dir);
    auto tmp_path = dir / fmt::format("{}.tmp-{}", kCredentialFileName, ::getpid());
    auto text = TRY(encode_credential_file(document));
    // rename replaces the target in one step, so a failure leaves the old file whole.
    auto replaced = platform::replace_file_via(tmp_path, final_path, text, platform::TempOnFailedRename::keep);
    if (!replaced) {
        auto cause = d::os_error(replaced.error().error.code(), tmp_path);
        if (replaced.error().step == platform::ReplaceStep::write)
            return core::fail(cause.context(fmt::format("failed to write {}", tmp_path.string())));
        return core::fail(
            cause.context(fmt::format("failed to move credential file into {}", final_path.string())));
    }
    d::sync_dir(dir);
    return core::ok();
}

core::Status save_credential_entry(const std::filesystem::path& dir, std::string_view service, std::string_view account,
                                   std::string_view secret) {
    namespace d = file_store_detail;
    auto lock = lock_credential_store();
    auto read = read_credential_file_detailed(dir);

    auto sealed = protect_with_user_key(secret);
    if (!sealed) {
        // Storing the key in clear is never an acceptable fallback here: refuse and say why.
        core::log::warn(d::kLogTarget, "credential encryption unavailable; credential not stored",
                        {{"error", sealed.error().full_text()}, {"service", std::string(service)}});
        return core::fail(
            fmt::format("credential for {} could not be encrypted with the user key ({}); re-save the "
                        "API key",
                        service, sealed.error().full_text()));
    }

    if (read.state == CredentialFileState::unreadable || read.state == CredentialFileState::corrupt) {
        TRY(d::copy_aside(dir, read));
    }

    auto& document = read.document;
    document.version = 1;
    document.entries[std::string(service)][std::string(account)] =
        StoredSecret{std::string(kSchemeUserKey), core::base64_encode(*sealed), filetime_now_ms()};
    if (auto written = write_credential_file(dir, document); !written) {
        return core::fail(written.error().context(fmt::format("failed to persist credential file {} (service={})",
                                                              credential_file_path(dir).string(), service)));
    }
    return core::ok();
}

}  // namespace kestrune::security
