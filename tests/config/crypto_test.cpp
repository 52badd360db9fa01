/*
 * Exercises the encryption of stored API keys and the choice of the master key behind it. New
 * values are "v2:" plus Base64 of a 12-byte nonce, the ciphertext and a 16-byte tag; decrypt_key
 * also takes that body without its prefix and an older form under a fixed key. The master key
 * comes from an environment variable, from a file another variable names, or from the default
 * file, which is created on first use. Environment variables belong to the whole process, so a
 * test that sets one clears it again.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdlib>

#include "config/crypto.hpp"
#include "home/home.hpp"
#include "config/settings.hpp"
#include "support/test_env.hpp"
#include "util/base64.hpp"

namespace fs = std::filesystem;
using testing_rig::read_file;
using testing_rig::write_file;

namespace {

fs::path key_file() {
    return home::get_settings_dir() / "master_key.bin";
}

// What an older installation stored: Base64(ciphertext ‖ tag) under the fixed key and nonce.
std::string legacy_encrypt(const std::string& plain) {
    // AES-256-GCM reads 32 key bytes and, by default, 12 nonce bytes from bare pointers with no
    // length check, so these literals must keep exactly those lengths.
    const unsigned char* key = reinterpret_cast<const unsigned char*>("qorvel_cipher_pass_1987_stable%&");
    const unsigned char* nonce = reinterpret_cast<const unsigned char*>("pelvor_iv_xy");
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex2(ctx, EVP_aes_256_gcm(), key, nonce, nullptr);
    // GCM ciphertext is as long as its plaintext, and the tag takes the last 16 bytes: a 10-byte
    // secret gives 26 bytes.
    std::string out(plain.size() + 16, '\0');
    int len = 0;
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                      reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
    // For GCM this step writes no bytes, but the tag can be fetched only after it. It also
    // overwrites len, so the tag's place is taken from plain.size().
    EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + plain.size());
    EVP_CIPHER_CTX_free(ctx);
    return util::base64_encode(out);
}

}  // namespace

TEST(Crypto, RoundTripsWithFreshNonceAndCreatesPrivateKeyFile) {
    for (std::string s : {"", "sk-1", "维萨洛 key ✓"}) {
        auto enc = config::crypto::encrypt_key(s);
        ASSERT_TRUE(enc.ok()) << enc.error();
        EXPECT_EQ(enc->rfind("v2:", 0), 0u);
        auto body = util::base64_decode(enc->substr(3));
        ASSERT_TRUE(body.ok());
        // For "sk-1" this is 12 + 4 + 16 = 32 bytes.
        EXPECT_EQ(body->size(), 12 + s.size() + 16);
        auto dec = config::crypto::decrypt_key(*enc);
        ASSERT_TRUE(dec.ok()) << dec.error();
        EXPECT_EQ(*dec, s);
    }
    // Reusing a nonce under one key breaks GCM, so equal texts must encrypt differently.
    EXPECT_NE(*config::crypto::encrypt_key("same"), *config::crypto::encrypt_key("same"));

    struct stat st {};
    ASSERT_EQ(::stat(key_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 32);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Crypto, DecryptFailures) {
    struct Case {
        std::string stored;
        std::string error_prefix;
    };
    auto other = config::crypto::encrypt_key("x");
    ASSERT_TRUE(other.ok());
    std::string tampered = *other;
    // "x" gives 29 bytes, hence 40 Base64 characters ending in one '='. The character before the
    // padding has unused bits; the third from the end has none, so changing it alters the tag
    // while the text stays valid Base64. Choosing between A and B makes sure it really changes.
    tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';
    // AAAA decodes to 3 bytes, fewer than a nonce. Sixteen A characters decode to 12, which passes
    // the length check and then fails in decryption for want of a tag.
    const Case cases[] = {
        {"v2:", "V2 payload 太短"},     {"", "V2 payload 太短"},
        {"v2:AAAA", "V2 payload 太短"}, {"v2:AAAAAAAAAAAAAAAA", "V2 解密失败: "},
        {tampered, "V2 解密失败: "},    {"v2:@@@@", "Base64 解码失败"},
    };
    for (const auto& c : cases) {
        auto r = config::crypto::decrypt_key(c.stored);
        ASSERT_FALSE(r.ok()) << c.stored;
        EXPECT_EQ(r.error().rfind(c.error_prefix, 0), 0u) << c.stored << " → " << r.error();
    }
}

TEST(Crypto, LegacyAndPrefixlessFormsDecrypt) {
    auto legacy = config::crypto::decrypt_key(legacy_encrypt("old-secret"));
    ASSERT_TRUE(legacy.ok()) << legacy.error();
    EXPECT_EQ(*legacy, "old-secret");
    EXPECT_FALSE(fs::exists(key_file())) << "the legacy form must not consult the master key";

    // The legacy key is a setting: with another value the same text no longer decrypts that way.
    setenv("VEXALO_LEGACY_SECRET_KEY", "0123456789abcdef0123456789abcdef", 1);
    // Calls decrypt_legacy directly, because decrypt_key would go on to other forms for a text
    // without a prefix.
    EXPECT_FALSE(config::crypto::decrypt_legacy(legacy_encrypt("old-secret")).ok());
    unsetenv("VEXALO_LEGACY_SECRET_KEY");

    // Once the prefix is cut off, nothing in the text tells the two forms apart, yet the value
    // must still open with the master key.
    auto enc = config::crypto::encrypt_key("body-only");
    ASSERT_TRUE(enc.ok());
    auto dec = config::crypto::decrypt_key(enc->substr(3));
    ASSERT_TRUE(dec.ok()) << dec.error();
    EXPECT_EQ(*dec, "body-only");
}

TEST(Crypto, MasterKeySources) {
    // Environment key: surrounding white space ignored; wrong length refused without touching files.
    std::string key32 = util::base64_encode(std::string(32, '\x07'));
    setenv("VEXALO_MASTER_KEY", (" " + key32 + "\n").c_str(), 1);
    auto enc = config::crypto::encrypt_key("a");
    ASSERT_TRUE(enc.ok()) << enc.error();
    setenv("VEXALO_MASTER_KEY", util::base64_encode(std::string(31, '\x07')).c_str(), 1);
    auto short_key = config::crypto::encrypt_key("a");
    ASSERT_FALSE(short_key.ok());
    EXPECT_EQ(short_key.error(), "VEXALO_MASTER_KEY 必须是 32 字节（Base64 编码）");
    // A bad variable is an error, not a reason to fall back to the file; otherwise values would
    // end up encrypted under an unexpected key.
    EXPECT_FALSE(fs::exists(key_file()));
    unsetenv("VEXALO_MASTER_KEY");

    // A key file others can read (written under the umask) is refused; one of the wrong size is
    // reported; both are left alone.
    write_file(key_file(), std::string(31, 'k'));
    fs::permissions(key_file(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    auto open_to_group = config::crypto::encrypt_key("a");
    ASSERT_FALSE(open_to_group.ok());
    EXPECT_EQ(open_to_group.error(),
              "密钥文件可被其他用户读写（权限应为 0600），已拒绝使用: " + key_file().string());
    fs::permissions(key_file(), fs::perms::owner_read | fs::perms::owner_write);
    auto wrong = config::crypto::encrypt_key("a");
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error(), "密钥文件大小不正确: 期望 32 字节，实际 31 字节");
    EXPECT_EQ(read_file(key_file()), std::string(31, 'k'));

    // VEXALO_MASTER_KEY_FILE names another file, created when missing.
    fs::path custom = testing_rig::home() / "keys" / "k.bin";
    setenv("VEXALO_MASTER_KEY_FILE", custom.c_str(), 1);
    auto enc2 = config::crypto::encrypt_key("b");
    ASSERT_TRUE(enc2.ok()) << enc2.error();
    EXPECT_EQ(fs::file_size(custom), 32u);
    unsetenv("VEXALO_MASTER_KEY_FILE");
}

TEST(Crypto, KeyPathThatCannotBeExaminedIsNotReplaced) {
    // A stat failure other than "missing" must not produce a fresh key.
    fs::path dir = testing_rig::home() / "locked";
    fs::create_directories(dir);
    write_file(dir / "k.bin", std::string(32, 'k'));
    // ENOTDIR: a path component is a regular file.
    setenv("VEXALO_MASTER_KEY_FILE", (dir / "k.bin" / "x").c_str(), 1);
    // A fresh key made here would leave values encrypted under the existing one unreadable, so the
    // call has to fail instead.
    auto r = config::crypto::encrypt_key("a");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("读取密钥文件失败: ", 0), 0u) << r.error();
    EXPECT_EQ(read_file(dir / "k.bin"), std::string(32, 'k'));
    unsetenv("VEXALO_MASTER_KEY_FILE");
}
