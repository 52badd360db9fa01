#pragma once
// The file-access policy and the workspace file browser.
//
// Every path that the agent or the window touches is judged here. A path is judged in its
// comparison form: absolute, with every symbolic link of its existing part resolved in the order
// the operating system would resolve it ("a/link/.." is where link/.. really is, not "a"), followed
// by the components that do not exist yet. Callers act on that form, so what was judged is what
// gets touched.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/open_below.hpp"
#include "util/result.hpp"

namespace file_manager {

namespace fs = std::filesystem;

// ---- paths ---------------------------------------------------------------------------------

// Refuses texts holding U+0000: the system calls would silently cut them there.
util::Status reject_nul(std::string_view text, std::string_view what);

util::Result<fs::path> resolve_input_path(std::string_view text);
util::Result<fs::path> canonicalize_existing_dir(std::string_view text);
util::Result<fs::path> canonicalize_for_comparison(const fs::path& path);
fs::path find_existing_ancestor(const fs::path& path);
fs::path runtime_grant_dir_for_path(const fs::path& canonical);
// Component-wise: the path equals a root or lies below it (/a/bc is not below /a/b).
bool path_in_roots(const fs::path& path, const std::vector<fs::path>& roots);
bool paths_equal(const fs::path& a, const fs::path& b);
void push_unique_path(std::vector<fs::path>& list, const fs::path& path);
std::string path_to_string(const fs::path& path);
std::string entry_display_name(const fs::path& path);

// ---- the policy ----------------------------------------------------------------------------

struct AccessCheckResult {
    enum Kind { Allowed, NeedsAuthorization, Denied, Error } kind = Allowed;
    fs::path path;       // NeedsAuthorization: the canonical path
    fs::path grant_dir;  // NeedsAuthorization: the folder whose approval would allow it
    std::string message; // Denied / Error
};

struct FileRootStore {
    std::vector<std::string> roots;
    std::vector<std::string> default_allowed_roots;
    std::vector<std::string> runtime_allowed_roots;
    std::vector<std::string> protected_roots;
    bool allow_all_directories = false;
    // Keys a newer version wrote, with their values as TOML text: written back after ours.
    std::vector<std::pair<std::string, std::string>> unknown_keys{};
};

struct AccessLists {
    std::vector<fs::path> default_allowed_roots;
    std::vector<fs::path> runtime_allowed_roots;
    std::vector<fs::path> protected_roots;
    bool allow_all_directories = false;
};

struct FileRootItem {
    std::string path;
    std::string name;
};

struct FileAccessPolicy {
    bool allow_all_directories = false;
    std::vector<FileRootItem> default_allowed_roots;
    std::vector<FileRootItem> runtime_allowed_roots;
    std::vector<FileRootItem> protected_roots;
};

AccessCheckResult check_path_access(const fs::path& path);
util::Status ensure_path_allowed(const fs::path& path);
std::vector<fs::path> implicit_allowed_roots();
// The settings folder, config.toml and the master key file(s): protected whatever the store says,
// so no setting can hand the agent the keys to the stored secrets.
std::vector<fs::path> builtin_protected_roots();
// Refuses a folder that holds a protected place (a user's protected root or a built-in one) below
// it: moving, copying or removing it would carry the protected content with it.
util::Status ensure_holds_no_protected_root(const fs::path& path);
util::Result<AccessLists> load_access_lists();
util::Result<std::vector<fs::path>> list_effective_root_paths();
util::Result<FileAccessPolicy> get_file_access_policy();
// Whether approving a call may grant `dir` for good: never "/", a folder right below it (/etc,
// /usr, /tmp, /home, …), the home folder or a folder above it. Approving a call whose grant would
// be one of these allows that one call only.
bool grant_too_wide(const fs::path& dir);
// Refuses a folder grant_too_wide finds too wide, besides the policy's own refusals.
util::Status register_runtime_authorized_directory(const fs::path& path);
util::Result<FileAccessPolicy> add_default_allowed_root(std::string_view folder);
util::Result<FileAccessPolicy> remove_default_allowed_root(std::string_view folder);
util::Result<FileAccessPolicy> add_protected_root(std::string_view folder);
util::Result<FileAccessPolicy> remove_protected_root(std::string_view folder);
util::Result<FileAccessPolicy> set_allow_all_directories(bool enabled);
util::Result<FileAccessPolicy> clear_runtime_allowed_roots();

// The store itself.
fs::path roots_store_path();
util::Result<FileRootStore> load_roots_store();
util::Status save_roots_store(const FileRootStore& store);
std::string serialize_roots_store(const FileRootStore& store);
// Normalises `store` in place; `changed` tells whether it had to.
AccessLists normalize_store(FileRootStore& store, bool& changed);

// Paths the user allowed for the one call running on this thread (a call whose folder is too wide
// to grant): while the allowance lives, they and what lies below them count as allowed on this
// thread, protected places still excepted. Nothing is stored.
class CallAllowance {
  public:
    explicit CallAllowance(std::vector<fs::path> paths);
    ~CallAllowance();
    CallAllowance(const CallAllowance&) = delete;
    CallAllowance& operator=(const CallAllowance&) = delete;

  private:
    std::vector<fs::path> previous_;
};

// ---- acting on what was judged ---------------------------------------------------------------
//
// A judged path is used through descriptors: the allowed root that holds it is opened with no link
// on its way, the folder of the entry is resolved from the root's descriptor with openat2
// (RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS) and must be exactly the folder that was judged, and
// the entry's own name is acted on from that folder without following it. A folder swapped for a
// link after the judgement is refused (changed_after_check_text), never followed.

// "路径在检查后发生了变化，已拒绝操作: " + the path.
std::string changed_after_check_text(const fs::path& path);

// The innermost allowed root (default, runtime or implicit) that holds `canonical`, "/" when only
// the allow-all switch allows it; otherwise the policy's refusal (ensure_path_allowed's texts).
util::Result<fs::path> allowed_root_of(const fs::path& canonical);

// An entry held by its folder's descriptor and its own name.
struct HeldEntry {
    util::UniqueFd folder;
    std::string name;
};

// The folder of `canonical` (a comparison form the policy allowed) by descriptor, and its last
// name. `create_folders`: missing folders on the way are made (0777 before the umask), one by one
// from the root's descriptor. Errors: the policy's, the race refusal, or the system's reason.
util::Result<HeldEntry> hold_allowed_entry(const fs::path& canonical, bool create_folders = false);

// `canonical` opened with `flags` (O_NOFOLLOW and O_CLOEXEC added) through hold_allowed_entry; an
// allowed root itself is opened with no link on its way.
util::Result<util::UniqueFd> open_allowed(const fs::path& canonical, int flags, mode_t mode = 0);

// Removes the entry `name` of the folder `dir_fd`: a folder with everything in it, walked by
// descriptors so that no link inside is followed; a link or a file is unlinked. The error is the
// system's reason.
util::Status remove_entry_at(int dir_fd, const std::string& name);

// ---- the browser ---------------------------------------------------------------------------

struct FileEntryItem {
    std::string name;
    std::string path;
    std::string type;  // "folder" or "file"
    std::optional<std::string> ext;
    std::optional<std::uint64_t> size_bytes;
    std::optional<std::string> modified_at;
};

util::Result<std::vector<FileEntryItem>> list_directory(std::string_view folder);

// One page of a folder's listing, in list_directory's order.
struct DirectoryPage {
    std::vector<FileEntryItem> entries;
    std::uint64_t total = 0;  // the names the folder held when it was read
    std::uint64_t offset = 0;
    std::optional<std::uint64_t> next_offset;  // where the next page starts; none on the last one
};
inline constexpr std::uint32_t kMaxDirectoryPage = 1000;
// The `limit` entries from `offset` on (fewer on the last page, and fewer where an entry went
// while the page was built). Refuses a limit outside 1..kMaxDirectoryPage and an offset past the
// total; an offset equal to the total gives an empty last page.
util::Result<DirectoryPage> list_directory_page(std::string_view folder, std::uint64_t offset,
                                                std::uint32_t limit);
util::Status create_file(std::string_view folder, std::string_view name);
util::Status create_directory(std::string_view folder, std::string_view name);
util::Result<std::string> validate_new_entry_name(std::string_view name);
util::Result<std::vector<std::string>> import_files(std::string_view folder, const std::vector<std::string>& sources);
util::Result<std::string> rename_entry(std::string_view path, std::string_view new_name);
util::Status delete_entry(std::string_view path);
util::Result<std::string> read_file_content(std::string_view path);

// Stem and extension of a file name: the extension follows the last dot unless that dot starts
// the name; "memo." has the empty extension.
struct NameParts {
    std::string stem;
    std::optional<std::string> ext;
};
NameParts split_name(std::string_view name);

}  // namespace file_manager
