// The browser's listing in pages: a big folder walked page by page gives the whole listing's
// entries in its order, with the total, a last page and refusals of a bad page; the model's listing
// tool takes one page at most.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "file_manager/file_manager.hpp"
#include "support/ipc.hpp"
#include "support/test_env.hpp"
#include "tools/tools.hpp"

namespace {

namespace fs = std::filesystem;
using app::Json;

class ListingPages : public ::testing::Test {
  protected:
    void SetUp() override {
        root = testing_rig::home() / "big";
        fs::create_directories(root);
        root = fs::canonical(root);
        ASSERT_TRUE(file_manager::add_default_allowed_root(root.string()).ok());
    }
    // `files` empty files in a mix of cases and `folders` folders, which the order puts first.
    void fill(int files, int folders) {
        for (int i = 0; i < files; ++i) {
            // Two by two equal once lower-cased ("F0.TXT", "f0.txt"): their order is the folder's.
            std::string name = (i % 3 == 0 ? "F" : "f") + std::to_string(i / 2) + (i % 2 == 0 ? ".TXT" : ".txt");
            int fd = ::open((root / name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0) << name;
            ::close(fd);
        }
        for (int i = 0; i < folders; ++i) fs::create_directory(root / ("Dir" + std::to_string(i)));
    }
    testing_rig::CallResult page(const Json& offset, const Json& limit) {
        Json args = {{"path", root.string()}};
        if (!offset.is_null()) args["offset"] = offset;
        if (!limit.is_null()) args["limit"] = limit;
        return testing_rig::call("list_directory_page", args);
    }
    fs::path root;
};

}  // namespace

TEST_F(ListingPages, PagesWalkTheWholeListingInItsOrder) {
    fill(20000, 37);
    auto whole = testing_rig::call("list_directory_entries", {{"path", root.string()}});
    ASSERT_TRUE(whole.ok()) << whole.error();
    const Json all = whole.data();
    const std::size_t total = all.size();
    ASSERT_EQ(total, 20037u);

    Json walked = Json::array();
    Json offset = nullptr;
    int pages = 0;
    for (;;) {
        auto r = page(offset, 997);
        ASSERT_TRUE(r.ok()) << r.body.substr(0, 300);
        const Json d = r.data();
        ASSERT_EQ(d["total"], total);
        ASSERT_EQ(d["offset"], offset.is_null() ? Json(0) : offset);
        for (const auto& e : d["entries"]) walked.push_back(e);
        ++pages;
        if (d["next_offset"].is_null()) {
            EXPECT_EQ(d["entries"].size(), total % 997 == 0 ? 997u : total % 997);
            break;
        }
        ASSERT_EQ(d["entries"].size(), 997u);
        ASSERT_EQ(d["next_offset"], d["offset"].get<std::size_t>() + 997);
        offset = d["next_offset"];
    }
    EXPECT_EQ(pages, static_cast<int>((total + 996) / 997));
    ASSERT_EQ(walked.size(), total);
    EXPECT_TRUE(walked == all) << "the pages differ from the whole listing";
    // The folders lead; a page in the middle is the same slice of the order on its own.
    EXPECT_EQ(walked[0]["name"], "Dir0");
    EXPECT_EQ(walked[36]["type"], "folder");
    EXPECT_EQ(walked[37]["type"], "file");
    auto middle = page(5000, 3);
    ASSERT_TRUE(middle.ok());
    EXPECT_EQ(middle.data()["entries"], Json({all[5000], all[5001], all[5002]}));
    // Without a limit, a page of 200.
    auto first = page(nullptr, nullptr);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first.data()["entries"].size(), 200u);
    EXPECT_EQ(first.data()["next_offset"], 200);
}

TEST_F(ListingPages, TheLastPageAndBadPages) {
    fill(10, 0);
    auto exact = page(10, 5);
    ASSERT_TRUE(exact.ok()) << exact.body;
    EXPECT_EQ(exact.data(), Json::parse(R"({"entries":[],"total":10,"offset":10,"next_offset":null})"));
    auto tail = page(8, 5);
    ASSERT_TRUE(tail.ok());
    EXPECT_EQ(tail.data()["entries"].size(), 2u);
    EXPECT_TRUE(tail.data()["next_offset"].is_null());

    struct Bad {
        Json offset, limit;
        const char* error;
    };
    const Bad bad[] = {
        {11, 5, "读取目录失败: 起始位置 11 超出目录的条目数 10"},
        {0, 0, "读取目录失败: 每页条目数应在 1 到 1000 之间"},
        {0, 1001, "读取目录失败: 每页条目数应在 1 到 1000 之间"},
    };
    for (const Bad& b : bad) EXPECT_EQ(page(b.offset, b.limit).error(), b.error) << b.offset << " " << b.limit;
    // Arguments that are not whole numbers are refused by the command's reader.
    for (const Json& v : {Json(-1), Json("x"), Json(1.5)}) {
        auto r = page(v, 5);
        EXPECT_FALSE(r.resolved) << v;
        EXPECT_EQ(r.body.rfind("命令 list_directory_page 的参数 offset 无效", 0), 0u) << r.body;
    }
    EXPECT_EQ(testing_rig::call("list_directory_page", {{"path", (root / "nope").string()}}).error(),
              "读取目录失败: 目录不存在: " + (root / "nope").string());
}

TEST_F(ListingPages, TheModelsListingToolShowsOnePageAndTheTotal) {
    fill(2400, 0);
    const std::size_t total = 2400;
    tools::ToolExecutionContext ctx;
    auto r = tools::execute_tool("list_directory", Json({{"path", root.string()}}).dump(), ctx);
    ASSERT_TRUE(r.success) << r.error.value_or("");
    EXPECT_TRUE(r.output.starts_with("目录: " + root.string() + "\n共 " + std::to_string(total) + " 个条目:\n"));
    std::size_t lines = 0;
    for (std::size_t at = r.output.find("\n[文件]"); at != std::string::npos; at = r.output.find("\n[文件]", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1000u);
    EXPECT_TRUE(r.output.ends_with("\n\n[条目过多，仅列出前 1000 个]"));
}
