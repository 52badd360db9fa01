#pragma once
// Memory add-ons: what a turn's system prompt asks them for and what a finished turn teaches them.
// The process-wide runtime holds the one built-in add-on (the structured memory) and is shared
// read-only by every thread; its two operations never fail: an add-on's error is logged and the
// other add-ons still run.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace memory {

// What an add-on learns from: one finished turn.
struct MemoryTurnContext {
    std::string_view mode;
    std::string_view session_id;
    std::string_view user_message;
    std::string_view assistant_reply;
    std::optional<std::string_view> workspace_id;
};

// What an add-on writes a prompt section for.
struct MemoryPromptContext {
    std::string mode;
    std::string session_id;
    std::optional<std::string> workspace_id;
    std::optional<std::string> user_message;  // the text to look memories up by
};

struct MemoryPromptSection {
    std::string id;
    std::string title;
    std::string content;
};

class MemoryAddon {
  public:
    virtual ~MemoryAddon() = default;
    virtual std::string addon_id() const = 0;
    virtual util::Result<std::optional<MemoryPromptSection>> build_prompt_section(
        const MemoryPromptContext& context) const = 0;
    virtual util::Status extract_from_turn(const MemoryTurnContext& context) const = 0;
};

class StructuredMemoryAddon final : public MemoryAddon {
  public:
    std::string addon_id() const override { return "structured-memory"; }
    util::Result<std::optional<MemoryPromptSection>> build_prompt_section(
        const MemoryPromptContext& context) const override;
    util::Status extract_from_turn(const MemoryTurnContext& context) const override;
};

class MemoryRuntime {
  public:
    static MemoryRuntime with_builtin_addons();

    void extract_from_turn(const MemoryTurnContext& context) const;
    std::vector<MemoryPromptSection> collect_prompt_sections(const MemoryPromptContext& context) const;

  private:
    std::vector<std::unique_ptr<MemoryAddon>> addons_;
};

// The process-wide runtime, built on first use.
const MemoryRuntime& memory_runtime();

// Whether a session may teach the memory: not one a relayed stranger (a sender off the owner's
// list) wrote in, whoever continues it. Every extraction and maintenance run asks this first.
bool session_may_teach_memory(std::string_view session_id);
inline constexpr const char* kUnlistedSessionMemoryText =
    "该会话来自未授权的飞书/钉钉用户，其内容不会用于更新记忆";

// The post-turn entry: does nothing when `auto_extract_enabled` is off, else hands the turn to
// every add-on. Never fails.
void extract_memory_from_turn_with_context(std::string_view mode, std::string_view session_id,
                                           std::optional<std::string_view> workspace_id,
                                           std::string_view user_message, std::string_view assistant_reply);

}  // namespace memory
