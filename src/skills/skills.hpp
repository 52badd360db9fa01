#pragma once
// The built-in plugin catalogue, its skill documents, and the installed set kept in plugins.toml.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.hpp"
#include "util/result.hpp"

namespace skills {

struct PluginCatalogItem {
    std::string id;
    std::string skill_name;
    std::string name;
    std::string description;
    std::string icon_key;
    std::string category;
    std::vector<std::string> tags;
    std::string version;
    std::string author;
};

// PLUGIN_CATALOG: parsed from the embedded skills/catalog.json on first use.
const std::vector<PluginCatalogItem>& plugin_catalog();
// The embedded document of a skill, by exact skill name.
std::optional<std::string_view> skill_document(std::string_view skill_name);

struct PluginStateCacheEntry {
    std::vector<std::string> installed_ids;
    std::string prompt_section;
    std::optional<config::settings::FileTime> modified_at;
};

std::filesystem::path plugin_store_path();
util::Result<PluginStateCacheEntry> load_cached_plugin_state();
util::Result<std::set<std::string>> installed_plugin_id_set();
util::Result<std::vector<const PluginCatalogItem*>> installed_plugins();
std::string available_skills_prompt_section_for_ids(const std::set<std::string>& ids);
std::string build_plugin_prompt(const std::vector<std::string>& ids);
std::vector<std::string> normalize_installed_ids(const std::vector<std::string>& ids);
std::optional<config::settings::FileTime> plugin_store_modified_at(const std::filesystem::path& path);
// Callers hold the plugin state lock (install and uninstall do).
util::Status save_plugin_store(const std::vector<std::string>& ids);
util::Status install_plugin(std::string_view plugin_id);
util::Status uninstall_plugin(std::string_view plugin_id);

struct InstalledSkill {
    const PluginCatalogItem* item = nullptr;
    std::string body;
};
util::Result<InstalledSkill> load_installed_skill(std::string_view query);

}  // namespace skills
