#pragma once
// Secrets at rest. A secret is stored as "v2:" + Base64(nonce[12] ‖ ciphertext ‖ tag[16]),
// AES-256-GCM under the installation's 32-byte master key:
//   1. VEXALO_MASTER_KEY (Base64 of 32 bytes, surrounding white space ignored), else
//   2. the file named by VEXALO_MASTER_KEY_FILE, else
//   3. settings/master_key.bin, created (mode 0600) only when it does not exist.
// The key is looked up on every call, never cached. A legacy form (fixed key and nonce, no
// prefix) is still decrypted; nothing is ever encrypted with it. The legacy key and nonce come
// from VEXALO_LEGACY_SECRET_KEY (32 bytes) and VEXALO_LEGACY_SECRET_NONCE (12 bytes), whose
// defaults are the values older installations used.
#include <array>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace config::crypto {

using MasterKey = std::array<unsigned char, 32>;

util::Result<std::string> encrypt_key(std::string_view plain);
util::Result<std::string> decrypt_key(std::string_view stored);
// `payload` is the Base64 body without the "v2:" prefix.
util::Result<std::string> decrypt_v2_with_key(const MasterKey& key, std::string_view payload);
util::Result<MasterKey> load_or_create_master_key();
util::Result<std::string> decrypt_legacy(std::string_view stored);

}  // namespace config::crypto
