// The per-platform conversation files: the legacy fallback, the caps, an unusable file kept as a
// backup, and one time stamp per write.
#include <gtest/gtest.h>

#include "config/settings.hpp"
#include "home/home.hpp"
#include "remote_chat/conversation_state.hpp"
#include "support/test_env.hpp"

using remote_chat::RelayConversationState;

namespace {
std::filesystem::path dir() {
    return home::get_settings_dir();
}
}  // namespace

TEST(ConversationState, LegacyFileIsReadAndLeftAsItWas) {
    const std::string legacy = "seen_message_ids = [\"m1\"]\n[chats.oc_1]\nsession_id = \" s1 \"\n";
    testing_rig::write_file(dir() / "remote_chat_sessions.toml", legacy);
    // The platform name is trimmed and lower-cased, so " DingTalk " and "dingtalk" lead to the
    // same file. No file for that platform was written, so the old shared one is read, and its
    // session id " s1 " loses its blanks.
    auto state = remote_chat::load_relay_conversation_state(" DingTalk ");
    EXPECT_EQ(state.chat_session_ids["oc_1"], "s1");
    EXPECT_TRUE(state.seen_message_set.count("m1"));
    ASSERT_TRUE(remote_chat::persist_relay_conversation_state(state, "chat", "dingtalk").ok());
    EXPECT_TRUE(std::filesystem::exists(dir() / "remote_chat_sessions_dingtalk.toml"));
    // Saving goes to the platform's own file; the shared one must stay byte for byte as it was,
    // since other platforms may still fall back to it.
    EXPECT_EQ(testing_rig::read_file(dir() / "remote_chat_sessions.toml"), legacy);
    auto again = remote_chat::load_relay_conversation_state("dingtalk");
    EXPECT_EQ(again.chat_session_ids["oc_1"], "s1");
    EXPECT_TRUE(again.chat_histories.empty());
}

TEST(ConversationState, CapsAndDuplicatesOnLoad) {
    std::string text = "seen_message_ids = [";
    // This writes id0 to id4099, and the next line adds a repeated id4099 and a blank one. Neither
    // of those may use up room: 4100 distinct ids minus the oldest 100 leave id100 at the front.
    // Cutting the raw list of 4102 would leave id102 there.
    for (int i = 0; i < 4100; ++i) text += "\"id" + std::to_string(i) + "\", ";
    text += "\"id4099\", \" \"]\n";
    for (int i = 0; i < 30; ++i)
        text += "[[chats.oc_1.history]]\nrole = \"user\"\ncontent = \"c" + std::to_string(i) + "\"\n";
    testing_rig::write_file(dir() / "remote_chat_sessions_feishu.toml", text);
    auto state = remote_chat::load_relay_conversation_state("feishu");
    ASSERT_EQ(state.seen_message_order.size(), 4000u);
    EXPECT_EQ(state.seen_message_order.front(), "id100");
    EXPECT_EQ(state.seen_message_order.back(), "id4099");
    EXPECT_EQ(state.seen_message_set.size(), 4000u);
    ASSERT_EQ(state.chat_histories["oc_1"].size(), 24u);
    // Of 30 entries the newest 24 are kept, so c0 to c5 go and c6 comes first.
    EXPECT_EQ(state.chat_histories["oc_1"].front().content, "c6");
}

TEST(ConversationState, UnusableFileGivesEmptyStateAndIsKeptAsBackup) {
    // This is well-formed TOML, but the pending reply has no user_text, so the file cannot be read
    // as a state.
    const std::string bad = "[pending_replies.m1]\nchat_id = \"oc_1\"\nassistant_reply = \"hi\"\n";
    const auto path = dir() / "remote_chat_sessions_feishu.toml";
    testing_rig::write_file(path, bad);
    auto state = remote_chat::load_relay_conversation_state("feishu");
    EXPECT_TRUE(state.pending_replies.empty());
    remote_chat::protocol::mark_message_seen(state, "m2");
    ASSERT_TRUE(remote_chat::persist_relay_conversation_state(state, "chat", "feishu").ok());
    // The backup must equal the unusable text exactly, because the save has put a new file in its
    // place.
    EXPECT_EQ(testing_rig::read_file(dir() / "remote_chat_sessions_feishu.toml.bak"), bad);
    EXPECT_TRUE(remote_chat::load_relay_conversation_state("feishu").seen_message_set.count("m2"));
}

TEST(ConversationState, OneWriteStampsEveryChatAndPendingReplyAlike) {
    RelayConversationState state;
    // The reply is stored trimmed. A blank reply, as for oc_2, adds the user's entry alone, which
    // is why that chat has one entry after the reload.
    remote_chat::protocol::append_chat_history(state, "oc_1", "hi", std::string("  hello  "));
    remote_chat::protocol::append_chat_history(state, "oc_2", "only user", std::string("   "));
    // A session id without any history is enough for the chat to be written, so oc_3 counts as the
    // third stamped chat.
    state.chat_session_ids["oc_3"] = "s3";
    state.pending_replies["m1"] = {
        .chat_id = "oc_1", .user_text = "u", .assistant_reply = "r", .event_id = "e1"};
    state.pending_replies["m2"] = {.chat_id = "oc_1", .user_text = "u", .assistant_reply = " "};  // dropped
    // The time is passed in as text, so the stamps can be counted by searching for a known value.
    const std::string text = remote_chat::serialize_conversation_state(state, "agent", "NOW");
    std::size_t stamps = 0;
    for (auto pos = text.find("updated_at = \"NOW\""); pos != std::string::npos;
         pos = text.find("updated_at = \"NOW\"", pos + 1))
        ++stamps;
    EXPECT_EQ(stamps, 5u);  // the store, three chats, one pending reply
    // The first stamp of any value must also be the first NOW stamp, so no differently stamped
    // record comes before it.
    EXPECT_EQ(text.find("updated_at = \""), text.find("updated_at = \"NOW\""));
    ASSERT_TRUE(remote_chat::persist_relay_conversation_state(state, "agent", "feishu").ok());
    auto back = remote_chat::load_relay_conversation_state("feishu");
    EXPECT_EQ(back.chat_histories["oc_1"].size(), 2u);
    EXPECT_EQ(back.chat_histories["oc_1"][1].content, "hello");
    EXPECT_EQ(back.chat_histories["oc_2"].size(), 1u);
    EXPECT_EQ(back.chat_session_ids["oc_3"], "s3");
    EXPECT_EQ(back.pending_replies.size(), 1u);
    EXPECT_EQ(back.pending_replies["m1"].event_id, "e1");

    // The 4001st seen id drops the oldest; an id seen again keeps its place.
    for (int i = 0; i < 4001; ++i) remote_chat::protocol::mark_message_seen(back, "n" + std::to_string(i));
    // The loop added n0 to n4000 and pushed out n0. Were n5 added anew instead of being
    // recognised, n1 would fall out as well and the front would be n2.
    remote_chat::protocol::mark_message_seen(back, "n5");
    EXPECT_EQ(back.seen_message_order.size(), 4000u);
    EXPECT_EQ(back.seen_message_order.front(), "n1");
    EXPECT_FALSE(back.seen_message_set.count("n0"));
}

// A newer version's keys at the top, in a chat, in a history entry and in a pending reply are read
// and written back where they were; today's file, without them, comes back byte for byte.
TEST(ConversationState, KeysOfANewerVersionAreWrittenBackInPlace) {
    // The stamps T0 and the mode "agent" match what is later passed to the serialiser, so the
    // output can equal this text exactly. The keys future_top, topic, lang and tries are the ones
    // unknown to the reader.
    const std::string newer =
        "seen_message_ids = [\"m1\"]\nupdated_at = \"T0\"\nfuture_top = { kind = \"x\" }\n\n"
        "[chats.oc_1]\nsession_id = \"s1\"\nrelay_mode = \"agent\"\nupdated_at = \"T0\"\ntopic = \"天气\"\n\n"
        "[[chats.oc_1.history]]\nrole = \"user\"\ncontent = \"hi\"\nlang = \"zh\"\n\n"
        "[[chats.oc_1.history]]\nrole = \"assistant\"\ncontent = \"hello\"\n\n"
        "[pending_replies.m1]\nchat_id = \"oc_1\"\nuser_text = \"u\"\nassistant_reply = \"r\"\n"
        "local_failed = false\nupdated_at = \"T0\"\ntries = 2\n";
    std::string today = newer;
    // Each line must occur in the text: for a missing one find returns npos, and erase throws.
    for (const char* line : {"future_top = { kind = \"x\" }\n", "topic = \"天气\"\n", "lang = \"zh\"\n", "tries = 2\n"})
        today.erase(today.find(line), std::string(line).size());
    // The order matters: newer comes last, so its file is the one on disk when the state is loaded
    // again after the loop.
    for (const std::string& text : {today, newer}) {
        testing_rig::write_file(dir() / "remote_chat_sessions_feishu.toml", text);
        auto state = remote_chat::load_relay_conversation_state("feishu");
        EXPECT_EQ(remote_chat::serialize_conversation_state(state, "agent", "T0"), text);
    }
    // A chat's next exchange keeps the entries before it as they were.
    auto state = remote_chat::load_relay_conversation_state("feishu");
    remote_chat::protocol::append_chat_history(state, "oc_1", "q", std::string("a"));
    const std::string text = remote_chat::serialize_conversation_state(state, "agent", "T0");
    // The search spans both lines, so lang must still sit directly behind the content of its own
    // entry.
    EXPECT_NE(text.find("content = \"hi\"\nlang = \"zh\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("topic = \"天气\""), std::string::npos) << text;
}
