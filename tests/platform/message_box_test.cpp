#include "platform/message_box.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tvm::platform {
namespace {

TEST(MessageBoxTest, PassesTheBoxToTheBackend) {
  std::vector<MessageBoxRequest> seen;
  const MessageBoxes boxes([&](const MessageBoxRequest& r) {
    seen.push_back(r);
    return r.buttons == BoxButtons::kYesNo ? BoxAnswer::kYes : BoxAnswer::kClosed;
  });
  EXPECT_TRUE(boxes.show("Encerrar", "Deseja encerrar?", true, true));
  EXPECT_FALSE(boxes.show("Aviso", "texto", false, false));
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

TEST(MessageBoxTest, ConsoleBackendNeverConfirmsAQuestion) {
  // Headless there is nobody to click: OK is reported as pressed, a Yes/No
  // question as answered with the preselected No.
  const MessageBoxes boxes;
  ::testing::internal::CaptureStderr();
  const bool ok = boxes.show("Falha", "porta ocupada", false, true);
  const bool yes = boxes.show("Encerrar", "Deseja encerrar?", true, true);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ok);
  EXPECT_FALSE(yes);
  EXPECT_NE(err.find("Falha\nporta ocupada\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Encerrar\nDeseja encerrar?\n"), std::string::npos) << err;
  // A three-way question answers with whatever it preselects.
  ::testing::internal::CaptureStderr();
  const BoxAnswer three =
      boxes.ask({"T", "Manter?", BoxButtons::kYesNoCancel, BoxIcon::kQuestion, BoxAnswer::kYes});
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(three, BoxAnswer::kYes);
}

}  // namespace
}  // namespace tvm::platform
