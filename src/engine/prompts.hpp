#pragma once
// The instructions the engine sends to the model in a turn's own words: the plan-list and
// clarification sections of the system prompt, the summary request and its reminder, and the notes
// of the loop guard. Kept here, apart from the logic that decides when each is sent.
#include <string_view>

namespace engine {

// Appended to the system prompt in plan mode.
extern const std::string_view kTodoInstructions;
// Appended to the system prompt in agent mode.
extern const std::string_view kClarificationInstructions;
// The system message of the request that summarises a long history.
extern const std::string_view kSummaryInstruction;
// Sent after a summary hid the plan list's write_todos call; the list's lines follow it.
extern const std::string_view kPlanListReminder;
// Told to the model when its tool calls repeat, and streamed when the loop guard stops them.
extern const std::string_view kLoopWarning;
extern const std::string_view kLoopStop;

}  // namespace engine
