/*
 * Seals secrets into printable text and opens them again with OpenSSL's AES-256-GCM. encrypt_key
 * fetches the master key, draws a nonce, calls gcm_seal and encodes the result; decrypt_key goes
 * through decrypt_any, which picks the stored form and ends in gcm_open and a UTF-8 check. Both
 * pass the plain text to util::secret_text::remember. A master key file is published without
 * replacing one already there, so concurrent first runs agree on one key.
 */
#include "config/crypto.hpp"

#include "util/secret_text.hpp"
#include "home/home.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include "config/settings.hpp"
#include "util/base64.hpp"
#include "util/read_file.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"
#include "util/uuid.hpp"
#include "util/private_files.hpp"

namespace fs = std::filesystem;

namespace config::crypto {

namespace {

constexpr std::string_view kPrefix = "v2:";
constexpr std::size_t kNonceLen = 12;
constexpr std::size_t kTagLen = 16;
constexpr std::string_view kDefaultLegacyKey = "qorvel_cipher_pass_1987_stable%&";
constexpr std::string_view kDefaultLegacyNonce = "pelvor_iv_xy";

std::string system_message(int e) {
    return std::error_code(e, std::generic_category()).message();
}

// Takes the oldest queued OpenSSL error and drops the rest, so a later failure on this thread does
// not report a stale one. An empty queue gives the same text as a failed authentication.
std::string openssl_error() {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "aead::Error";
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// ciphertext ‖ tag
util::Result<std::string> gcm_seal(const unsigned char* key, const unsigned char* nonce,
                                   std::string_view plain) {
    Ctx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return util::err("加密失败: " + openssl_error());
    OSSL_PARAM params[] = {OSSL_PARAM_END};
    if (EVP_EncryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), key, nonce, params) != 1)
        return util::err("加密失败: " + openssl_error());
    // GCM ciphertext is as long as its plain text, so the tag starts at plain.size(): 5 bytes in
    // give 21 out, and an empty secret gives the 16 tag bytes alone.
    std::string out(plain.size() + kTagLen, '\0');
    int len = 0;
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    if (!plain.empty() &&
        EVP_EncryptUpdate(ctx.get(), o, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) != 1)
        return util::err("加密失败: " + openssl_error());
    int fin = 0;
    if (EVP_EncryptFinal_ex(ctx.get(), o + len, &fin) != 1) return util::err("加密失败: " + openssl_error());
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen), o + plain.size()) !=
        1)
        return util::err("加密失败: " + openssl_error());
    return out;
}

// Authenticates and decrypts ciphertext ‖ tag; the error is the cipher's own text.
util::Result<std::string> gcm_open(const unsigned char* key, const unsigned char* nonce,
                                   std::string_view sealed) {
    if (sealed.size() < kTagLen) return util::err("aead::Error");
    Ctx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return util::err(openssl_error());
    if (EVP_DecryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), key, nonce, nullptr) != 1)
        return util::err(openssl_error());
    std::size_t n = sealed.size() - kTagLen;
    std::string out(n, '\0');
    int len = 0;
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    if (n > 0 && EVP_DecryptUpdate(ctx.get(), o, &len, reinterpret_cast<const unsigned char*>(sealed.data()),
                                   static_cast<int>(n)) != 1)
        return util::err(openssl_error());
    std::string tag(sealed.substr(n));
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen), tag.data()) != 1)
        return util::err(openssl_error());
    int fin = 0;
    // Until Final succeeds, out holds unverified bytes and must not leave this function. A wrong
    // key, a wrong nonce and altered data all end here with the same text.
    if (EVP_DecryptFinal_ex(ctx.get(), o + len, &fin) != 1) {
        ERR_clear_error();
        return util::err("aead::Error");
    }
    return out;
}

util::Status check_utf8(const std::string& plain) {
    if (!util::is_valid_utf8(plain)) return util::err("解密结果不是有效的 UTF-8 文本");
    return {};
}

// Writes a fresh key so that two racing callers end up with the same one: the key goes to a
// private temporary file first and is linked into place only if no key file exists yet; the loser
// reads the winner's key.
util::Result<std::optional<MasterKey>> create_key_file(const fs::path& path) {
    MasterKey key{};
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1)
        return util::err("生成密钥失败: " + openssl_error());
    if (path.has_parent_path()) VX_TRY(util::create_private_directories(path.parent_path()));
    fs::path tmp = path;
    // The random suffix keeps racing callers off each other's temporary, and the shared folder
    // keeps both names on one file system, as link and rename require.
    tmp += "." + util::uuid_v4() + ".new";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return util::err(system_message(errno));
    std::size_t done = 0;
    while (done < key.size()) {
        ssize_t n = ::write(fd, key.data() + done, key.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            return util::err(system_message(e));
        }
        done += static_cast<std::size_t>(n);
    }
    // The bytes must be on disk before the name appears, or a crash could leave a short or empty
    // key file while secrets are already sealed under the lost key.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return util::err(system_message(e));
    }
    int rc = ::link(tmp.c_str(), path.c_str());
    int e = errno;
    if (rc != 0 && e != EEXIST) {
        // A file system without hard links (FAT, some network shares): a rename that never
        // replaces an existing file publishes it just as well.
        rc = ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
        // EINVAL and ENOSYS only say that this rename mode is unsupported, so link's error is kept
        // as the cause. An EEXIST from the rename replaces it and leads to the lost-race result
        // below.
        if (rc != 0 && errno != EINVAL && errno != ENOSYS) e = errno;
    }
    ::unlink(tmp.c_str());
    if (rc == 0) {
        // Every secret is sealed with this key: its name must survive a power cut.
        if (path.has_parent_path()) (void)settings::sync_folder(path.parent_path());
        return std::optional<MasterKey>(key);
    }
    if (e != EEXIST) return util::err(system_message(e));
    return std::optional<MasterKey>();  // another caller won; its key is in the file
}

// Reads the key only from a regular file of this user that no one else can read or write: a key
// that another user could have put there (or read) must not seal the secrets.
util::Result<MasterKey> read_key_file(const fs::path& path) {
    // O_NOFOLLOW refuses a symbolic link as the last path component. The checks that follow use
    // fstat on the open descriptor, so they describe the very file that is read, even if the path
    // is renamed meanwhile.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return util::err("读取密钥文件失败: " + path.string());
    util::UniqueFd held(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return util::err("读取密钥文件失败: " + path.string());
    if (st.st_uid != ::geteuid())
        return util::err("密钥文件不属于当前用户，已拒绝使用: " + path.string());
    // 077 covers all group and other bits: 0600 & 077 is 0 and passes, 0640 & 077 is 040 and is
    // refused.
    if ((st.st_mode & 077) != 0)
        return util::err("密钥文件可被其他用户读写（权限应为 0600），已拒绝使用: " + path.string());
    std::string bytes;
    char buf[64];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return util::err("读取密钥文件失败: " + path.string());
        if (n == 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
        // Keeps a huge file from being read whole: with full 64-byte reads the loop ends at 4160
        // bytes, and the size error then reports that count, not the file's real size.
        if (bytes.size() > 4096) break;
    }
    if (bytes.size() != 32)
        return util::err("密钥文件大小不正确: 期望 32 字节，实际 " + std::to_string(bytes.size()) + " 字节");
    MasterKey key{};
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
}

// A variable that is set but empty counts as set, so the fallback is not used and the length
// checks in decrypt_legacy fail.
std::string env_or(const char* name, std::string_view fallback) {
    const char* v = std::getenv(name);
    return v != nullptr ? std::string(v) : std::string(fallback);
}

}  // namespace

util::Result<MasterKey> load_or_create_master_key() {
    // Once this variable is set, a value that cannot be decoded or has the wrong length is an
    // error. Falling through to a file would seal secrets under a key the user did not choose.
    if (const char* env = std::getenv("VEXALO_MASTER_KEY"); env != nullptr) {
        auto decoded = VX_TRY(util::base64_decode(util::trim(env)));
        if (decoded.size() != 32) return util::err("VEXALO_MASTER_KEY 必须是 32 字节（Base64 编码）");
        MasterKey key{};
        std::copy(decoded.begin(), decoded.end(), key.begin());
        return key;
    }
    fs::path path;
    if (const char* file = std::getenv("VEXALO_MASTER_KEY_FILE"); file != nullptr) {
        path = file;
    } else {
        path = home::get_settings_dir() / "master_key.bin";
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // Only a key file that is really absent is replaced by a new key: any other failure
        // (permissions, I/O) must not orphan every secret stored under the existing key.
        if (errno != ENOENT) return util::err("读取密钥文件失败: " + path.string());
        auto created = VX_TRY(create_key_file(path));
        // No value means the race was lost; the winner's file is then read and checked like any
        // existing one.
        if (created.has_value()) return *created;
    }
    return read_key_file(path);
}

util::Result<std::string> encrypt_key(std::string_view plain) {
    // What is stored as a secret never appears in an error text of this process.
    util::secret_text::remember(plain);
    auto key = VX_TRY(load_or_create_master_key());
    unsigned char nonce[kNonceLen];
    // Each call draws a new nonce, since repeating one under the same key breaks GCM's secrecy and
    // authentication. Equal secrets therefore get different stored texts.
    if (RAND_bytes(nonce, static_cast<int>(kNonceLen)) != 1) return util::err("加密失败: " + openssl_error());
    auto sealed = VX_TRY(gcm_seal(key.data(), nonce, plain));
    // The nonce goes in front so that decryption can find it: a 5-byte secret makes 12 + 5 + 16 =
    // 33 bytes, 44 Base64 characters, 47 with the prefix.
    std::string body(reinterpret_cast<const char*>(nonce), kNonceLen);
    body += sealed;
    return std::string(kPrefix) + util::base64_encode(body);
}

util::Result<std::string> decrypt_v2_with_key(const MasterKey& key, std::string_view payload) {
    auto bytes = VX_TRY(util::base64_decode(payload));
    // Guards the nonce read and the substr. A body of 12 to 27 bytes passes here and fails in
    // gcm_open for want of a whole tag.
    if (bytes.size() < kNonceLen) return util::err("V2 payload 太短");
    auto plain = VX_TRY_PREFIXED("V2 解密失败: ",
                                 gcm_open(key.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                          std::string_view(bytes).substr(kNonceLen)));
    VX_TRY(check_utf8(plain));
    return plain;
}

util::Result<std::string> decrypt_legacy(std::string_view stored) {
    std::string key = env_or("VEXALO_LEGACY_SECRET_KEY", kDefaultLegacyKey);
    std::string nonce = env_or("VEXALO_LEGACY_SECRET_NONCE", kDefaultLegacyNonce);
    if (key.size() != 32) return util::err("VEXALO_LEGACY_SECRET_KEY 必须是 32 字节");
    if (nonce.size() != kNonceLen) return util::err("VEXALO_LEGACY_SECRET_NONCE 必须是 12 字节");
    auto bytes = VX_TRY(util::base64_decode(stored));
    auto plain = VX_TRY(gcm_open(reinterpret_cast<const unsigned char*>(key.data()),
                                 reinterpret_cast<const unsigned char*>(nonce.data()), bytes));
    VX_TRY(check_utf8(plain));
    return plain;
}

namespace {

util::Result<std::string> decrypt_any(std::string_view stored) {
    if (stored.size() >= kPrefix.size() && stored.substr(0, kPrefix.size()) == kPrefix) {
        auto key = VX_TRY(load_or_create_master_key());
        return decrypt_v2_with_key(key, stored.substr(kPrefix.size()));
    }
    // Text without the prefix is tried as legacy first; GCM's tag check makes a wrong guess fail
    // instead of returning garbage. A legacy failure is dropped and the value is tried as a v2
    // body without its prefix, so the caller sees only the second error. That second attempt can
    // also create the master key file.
    if (auto legacy = decrypt_legacy(stored)) return legacy;
    auto key = VX_TRY(load_or_create_master_key());
    return decrypt_v2_with_key(key, stored);
}

}  // namespace

util::Result<std::string> decrypt_key(std::string_view stored) {
    auto plain = decrypt_any(stored);
    if (plain) util::secret_text::remember(*plain);
    return plain;
}

}  // namespace config::crypto
