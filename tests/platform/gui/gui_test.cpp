// The desktop layer under a private X server: the loop's poster, the
// dialogs, and the tray icon on a desktop without a notification area.
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/gui/desktop_stand_ins.h"
#include "platform/gui/dialog.h"
#include "platform/gui/loop_wait.h"
#include "platform/gui/toolkit.h"
#include "platform/gui/tray_host.h"
#include "platform/gui/tray_icon.h"
#include "platform/gui/xvfb.h"
#include "platform/message_box.h"
#include "platform/tray_pictures.h"

TVM_DESKTOP_TEST_NO_LEAK_CHECK

namespace tvm::platform::gui {
namespace {

using tvm::testing::in_loop;

class GuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TVM_REQUIRE_XVFB();
    ASSERT_TRUE(start_toolkit());
  }
};

TEST_F(GuiTest, PostedWorkRunsInOrderOnTheLoopAndIsRefusedOnceItEnded) {
  std::vector<int> ran;
  std::atomic<bool> foreign_thread_ran{false};
  auto poster = loop_poster();
  std::thread other;
  in_loop([&] {
    EXPECT_TRUE(poster->post([&] { ran.push_back(1); }));
    other = std::thread([&] {
      poster->post([&] {
        foreign_thread_ran = on_toolkit_thread();
        ran.push_back(2);
        quit_loop();
      });
    });
  });
  run_loop();
  other.join();
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  EXPECT_TRUE(foreign_thread_ran);

  // After the end nothing is taken, and nothing already taken is kept.
  auto token = std::make_shared<int>(0);
  EXPECT_FALSE(poster->post([token] {}));
  EXPECT_EQ(token.use_count(), 1);
}

TEST_F(GuiTest, WorkLeftInTheQueueWhenTheLoopEndsIsDestroyed) {
  auto poster = loop_poster();
  auto token = std::make_shared<int>(0);
  const std::weak_ptr<int> watch = token;
  bool late_ran = false;
  // Posted while the loop is ending: it never runs, and what it holds is
  // released (a thread waiting on it would otherwise wait for ever).
  in_loop([&, token] {
    poster->post([&, token] {
      quit_loop();
      poster->post([&late_ran, token] { late_ran = true; });
    });
  });
  token.reset();
  run_loop();
  EXPECT_FALSE(late_ran);
  EXPECT_TRUE(watch.expired());
  // Refused until a loop runs again (a second window in one process); then
  // the stale wake-up does no harm and new work runs.
  EXPECT_FALSE(poster->post([] {}));
  bool again = false;
  in_loop([&again] {
    loop_poster()->post([&again] {
      again = true;
      quit_loop();
    });
  });
  run_loop();
  EXPECT_TRUE(again);
}

// Finds the open dialog, checks it and presses the button with `label`.
struct DialogAnswerer {
  std::string title;
  std::string text;
  std::vector<std::string> labels;
  std::string focused;
  std::string press;
  bool done = false;
};

gboolean answer_dialog(gpointer data) {
  auto& a = *static_cast<DialogAnswerer*>(data);
  GList* windows = gtk_window_list_toplevels();
  GtkWidget* dialog = nullptr;
  for (GList* w = windows; w != nullptr; w = w->next) {
    if (GTK_IS_MESSAGE_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
      dialog = GTK_WIDGET(w->data);
  }
  g_list_free(windows);
  if (dialog == nullptr) return G_SOURCE_CONTINUE;
  a.title = gtk_window_get_title(GTK_WINDOW(dialog));
  gchar* text = nullptr;
  g_object_get(dialog, "text", &text, nullptr);
  a.text = text != nullptr ? text : "";
  g_free(text);
  // The buttons' box, found through any of them (their response numbers
  // are the layer's own business).
  GtkWidget* area = nullptr;
  for (int response = 1; response <= 4 && area == nullptr; ++response) {
    GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
    if (button != nullptr) area = gtk_widget_get_parent(button);
  }
  if (area == nullptr) return G_SOURCE_CONTINUE;
  GList* buttons = gtk_container_get_children(GTK_CONTAINER(area));
  GtkWidget* target = nullptr;
  for (GList* b = buttons; b != nullptr; b = b->next) {
    const std::string label = gtk_button_get_label(GTK_BUTTON(b->data));
    a.labels.push_back(label);
    // Focus within the dialog: without a window manager the dialog itself
    // may never be the focused window.
    if (gtk_widget_is_focus(GTK_WIDGET(b->data)) != FALSE) a.focused = label;
    if (label == a.press) target = GTK_WIDGET(b->data);
  }
  g_list_free(buttons);
  a.done = true;
  if (target != nullptr) gtk_button_clicked(GTK_BUTTON(target));
  return G_SOURCE_REMOVE;
}

TEST_F(GuiTest, DialogsShowTheTextTheButtonsAndThePreselectedOne) {
  struct Case {
    MessageBoxRequest request;
    std::string press;
    std::vector<std::string> labels;
    std::string focused;
    BoxAnswer answer;
  };
  const std::vector<Case> cases = {
      {{"TARVO Vondra Monitor", "Falha", BoxButtons::kOk, BoxIcon::kWarning, BoxAnswer::kOk},
       "OK",
       {"OK"},
       "OK",
       BoxAnswer::kOk},
      {{"TARVO Vondra Monitor", "Encerrar?", BoxButtons::kYesNo, BoxIcon::kWarning, BoxAnswer::kNo},
       "Sim",
       {"Não", "Sim"},
       "Não",
       BoxAnswer::kYes},
      {{"TARVO Vondra Monitor", "Manter?", BoxButtons::kYesNoCancel, BoxIcon::kQuestion, BoxAnswer::kYes},
       "Cancelar",
       {"Cancelar", "Não", "Sim"},
       "Sim",
       BoxAnswer::kCancel},
  };
  for (const Case& c : cases) {
    DialogAnswerer answerer;
    answerer.press = c.press;
    const guint source = g_timeout_add(20, answer_dialog, &answerer);
    EXPECT_EQ(show_dialog(c.request), c.answer) << c.request.text;
    if (!answerer.done) g_source_remove(source);
    EXPECT_EQ(answerer.title, "TARVO Vondra Monitor");
    EXPECT_EQ(answerer.text, c.request.text);
    EXPECT_EQ(answerer.labels, c.labels) << c.request.text;
    EXPECT_EQ(answerer.focused, c.focused) << c.request.text;
  }
}

TEST_F(GuiTest, ADialogAskedFromAnotherThreadIsShownByTheLoop) {
  const MessageBoxes boxes = desktop_message_boxes(toolkit_desktop());
  DialogAnswerer answerer;
  answerer.press = "Sim";
  const guint source = g_timeout_add(20, answer_dialog, &answerer);
  std::atomic<bool> confirmed{false};
  std::thread asker([&] {
    confirmed = boxes.show("TARVO Vondra Monitor", "Encerrar?", true, true);
    loop_poster()->post([] { quit_loop(); });
  });
  run_loop();
  asker.join();
  if (!answerer.done) g_source_remove(source);
  EXPECT_TRUE(confirmed);
  EXPECT_EQ(answerer.text, "Encerrar?");
}

// Ctrl+C or SIGTERM ends the loop from another thread while questions wait
// for the operator: every box goes (answered as closed), none is shown while
// the loop ends, and a later loop asks again.
TEST_F(GuiTest, EndingTheLoopAnswersEveryOpenBoxAsClosedAndShowsNoMore) {
  const MessageBoxes boxes = desktop_message_boxes(toolkit_desktop());
  const tvm::testing::LoopGuard guard("the loop with open boxes");
  std::optional<BoxAnswer> waiting;
  std::optional<BoxAnswer> while_ending;
  std::atomic<bool> other_confirmed{true};
  std::vector<std::string> shown;
  std::thread asker;
  std::thread ender;
  in_loop([&] {
    // A second box, asked from another thread while the first waits.
    asker =
        std::thread([&] { other_confirmed = boxes.show("TARVO Vondra Monitor", "Encerrar?", true, true); });
    tvm::testing::when_boxes_show(2, [&] {
      shown = tvm::testing::open_box_texts();
      ender = std::thread([] { loop_poster()->post([] { quit_loop(); }); });
    });
    waiting = show_dialog(
        {"TARVO Vondra Monitor", "Manter?", BoxButtons::kYesNoCancel, BoxIcon::kQuestion, BoxAnswer::kYes});
    while_ending =
        show_dialog({"TARVO Vondra Monitor", "Falha", BoxButtons::kOk, BoxIcon::kWarning, BoxAnswer::kOk});
  });
  run_loop();
  asker.join();
  ender.join();
  std::sort(shown.begin(), shown.end());
  EXPECT_EQ(shown, (std::vector<std::string>{"Encerrar?", "Manter?"}));
  EXPECT_EQ(waiting, BoxAnswer::kClosed);
  EXPECT_FALSE(other_confirmed);
  EXPECT_EQ(while_ending, BoxAnswer::kClosed);
  EXPECT_TRUE(tvm::testing::open_box_texts().empty());
  EXPECT_FALSE(loop_ending());

  // The next loop shows its boxes again.
  DialogAnswerer answerer;
  answerer.press = "OK";
  const guint source = g_timeout_add(20, answer_dialog, &answerer);
  std::optional<BoxAnswer> again;
  in_loop([&] {
    again =
        show_dialog({"TARVO Vondra Monitor", "De novo", BoxButtons::kOk, BoxIcon::kWarning, BoxAnswer::kOk});
    quit_loop();
  });
  run_loop();
  if (!answerer.done) g_source_remove(source);
  EXPECT_EQ(again, BoxAnswer::kOk);
  EXPECT_EQ(answerer.text, "De novo");
}

TEST_F(GuiTest, WithoutANotificationAreaNoTrayIconIsMade) {
  EXPECT_FALSE(tray_host_available());
  TrayIconOptions options;
  options.id = "tvm-test";
  options.picture_dir = std::filesystem::temp_directory_path() / "tvm-tray-test";
  options.menu.push_back({"Abrir a central", [] {}});
  EXPECT_EQ(TrayIcon::create(std::move(options), "gray", tray_picture("gray")), nullptr);
}

// Turns the loop until `done` holds or the limit passes.
bool turn_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::yield();
  }
  return true;
}

// A property of the item, read while the loop that serves it turns.
std::string read_property(testing::FakeTrayHost& host, const std::string& name, const std::string& path,
                          const std::string& property) {
  std::future<std::string> value = host.item_property(name, path, property);
  turn_until([&] { return value.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  return value.get();
}

TEST_F(GuiTest, WithANotificationAreaTheIconRegistersAndFollowsItsColourAndTitle) {
  testing::FakeTrayHost host;
  TVM_REQUIRE_TRAY_HOST(host);
  EXPECT_TRUE(tray_host_available());
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("tvm-tray-" + std::to_string(getpid()));
  TrayIconOptions options;
  options.id = "tvm-test";
  options.picture_dir = dir;
  options.menu.push_back({"Abrir a central", [] {}});
  auto tray = TrayIcon::create(std::move(options), "gray", tray_picture("gray"));
  ASSERT_NE(tray, nullptr);
  ASSERT_TRUE(turn_until([&] { return !host.items().empty(); })) << "the icon never registered";
  // "{bus name} {object path}" as the item registered itself.
  const std::string item = host.items().front();
  const std::string name = item.substr(0, item.find(' '));
  std::string path = item.substr(item.find(' ') + 1);
  if (path.empty() || path[0] != '/') path = "/StatusNotifierItem";
  EXPECT_EQ(read_property(host, name, path, "IconName"), "tvm-test-gray");
  EXPECT_EQ(read_property(host, name, path, "IconThemePath"), dir.string());
  EXPECT_TRUE(std::filesystem::exists(dir / "tvm-test-gray.png"));

  tray->set_picture("red", tray_picture("red"));
  tray->set_tooltip("TARVO Vondra Monitor\n1 sala(s) monitoradas · 1 em falha · 0 em atenção");
  EXPECT_TRUE(turn_until([&] { return read_property(host, name, path, "IconName") == "tvm-test-red"; }));
  EXPECT_TRUE(turn_until([&] {
    return read_property(host, name, path, "Title") ==
           "TARVO Vondra Monitor\n1 sala(s) monitoradas · 1 em falha · 0 em atenção";
  }));
  EXPECT_TRUE(std::filesystem::exists(dir / "tvm-test-red.png"));
  tray.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// The menu's three kinds of item: a text line cannot be chosen, a check item
// is toggled before its action runs, and a mark or a label set by the
// program runs no action.
TEST_F(GuiTest, MenuItemsOfEachKindAndTheirChangesFromTheProgram) {
  testing::FakeTrayHost host;
  TVM_REQUIRE_TRAY_HOST(host);
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("tvm-tray-menu-" + std::to_string(getpid()));
  std::vector<std::string> ran;
  std::unique_ptr<TrayIcon> tray;
  TrayIconOptions options;
  options.id = "tvm-test-menu";
  options.picture_dir = dir;
  options.menu.push_back({"Linha", [&] { ran.push_back("linha"); }, TrayItemKind::kText});
  options.menu.push_back({"", {}});
  options.menu.push_back({"Marca", [&] { ran.push_back(tray->checked(2) ? "marcada" : "desmarcada"); },
                          TrayItemKind::kCheck, true});
  options.menu.push_back({"Ação", [&] { ran.push_back("ação"); }});
  tray = TrayIcon::create(std::move(options), "gray", tray_picture("gray"));
  ASSERT_NE(tray, nullptr);
  EXPECT_EQ(tray->label(0), "Linha");
  EXPECT_EQ(tray->label(1), "");
  EXPECT_TRUE(tray->checked(2));
  EXPECT_FALSE(tray->checked(3));  // not a check item

  tray->activate(0);
  tray->activate(2);
  tray->activate(3);
  EXPECT_EQ(ran, (std::vector<std::string>{"desmarcada", "ação"}));
  EXPECT_FALSE(tray->checked(2));

  tray->set_checked(2, true);
  tray->set_checked(2, true);
  tray->set_label(0, "Outra linha");
  tray->set_label(9, "fora do menu");
  EXPECT_TRUE(tray->checked(2));
  EXPECT_EQ(tray->label(0), "Outra linha");
  EXPECT_EQ(ran.size(), 2u);
  tray->activate(2);
  EXPECT_EQ(ran.back(), "desmarcada");
  tray.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

TEST_F(GuiTest, ALoopTimerTicksUntilItIsDestroyed) {
  int ticks = 0;
  auto timer = std::make_unique<LoopTimer>(std::chrono::milliseconds(5), [&] {
    if (++ticks == 3) quit_loop();
  });
  run_loop();
  EXPECT_EQ(ticks, 3);
  timer.reset();
  // Nothing ticks any more: a loop turned for ten more periods sees no tick.
  g_timeout_add(
      50,
      [](gpointer) -> gboolean {
        quit_loop();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  run_loop();
  EXPECT_EQ(ticks, 3);
}

}  // namespace
}  // namespace tvm::platform::gui
