#include "platform/message_box.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tvm::platform {
namespace {

class MessageBoxTest : public ::testing::Test {
 protected:
  void TearDown() override { set_message_box_backend({}); }
};

TEST_F(MessageBoxTest, PassesTheBoxToTheBackend) {
  std::vector<MessageBoxRequest> seen;
  set_message_box_backend([&](const MessageBoxRequest& r) {
    seen.push_back(r);
    return r.buttons == BoxButtons::kYesNo ? BoxAnswer::kYes : BoxAnswer::kClosed;
  });
  EXPECT_TRUE(show_message_box("Encerrar", "Deseja encerrar?", true, true));
  EXPECT_FALSE(show_message_box("Aviso", "texto", false, false));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].title, "Encerrar");
  EXPECT_EQ(seen[0].text, "Deseja encerrar?");
  // The two forms the program asks: Yes/No with No preselected, or a single OK.
  EXPECT_EQ(seen[0].buttons, BoxButtons::kYesNo);
  EXPECT_EQ(seen[0].preselected, BoxAnswer::kNo);
  EXPECT_EQ(seen[0].icon, BoxIcon::kWarning);
  EXPECT_EQ(seen[1].buttons, BoxButtons::kOk);
  EXPECT_EQ(seen[1].icon, BoxIcon::kInformation);
}

TEST_F(MessageBoxTest, ConsoleBackendNeverConfirmsAQuestion) {
  // Headless there is nobody to click: OK is reported as pressed, a Yes/No
  // question as answered with the preselected No.
  ::testing::internal::CaptureStderr();
  const bool ok = show_message_box("Falha", "porta ocupada", false, true);
  const bool yes = show_message_box("Encerrar", "Deseja encerrar?", true, true);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ok);
  EXPECT_FALSE(yes);
  EXPECT_NE(err.find("Falha\nporta ocupada\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Encerrar\nDeseja encerrar?\n"), std::string::npos) << err;
  // A three-way question answers with whatever it preselects.
  ::testing::internal::CaptureStderr();
  const BoxAnswer three =
      ask({"T", "Manter?", BoxButtons::kYesNoCancel, BoxIcon::kQuestion, BoxAnswer::kYes});
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(three, BoxAnswer::kYes);
}

}  // namespace
}  // namespace tvm::platform
