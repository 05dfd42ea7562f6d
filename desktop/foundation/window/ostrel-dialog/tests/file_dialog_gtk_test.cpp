// The GTK file chooser under Xvfb, driven as a user would: a path typed with XTest and Enter,
// Escape, a typed save name that gets the default extension, the starting folder of the folder
// picker, several files selected through the chooser's own API, and the filters it shows.
#include <X11/XKBlib.h>
#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>

#include <fstream>
#include <functional>

#include "ostrel/dialog/file_dialog_gtk.hpp"
#include "ostrel/log/log.hpp"
#include "x_session.hpp"

namespace nw = ostrel::native_window;
namespace od = ostrel::dialog;
namespace fs = std::filesystem;

namespace file_dialog_gtk_test {

struct ChooserDone {};
[[maybe_unused]] std::string debug_text(const ChooserDone&) { return "ChooserDone"; }

// Types ASCII text through XTest, with Shift where the character needs it.
void type_text(nw::testing::Input& input, const std::string& text) {
  const unsigned shift = input.keycode(XK_Shift_L);
  for (const char c : text) {
    const KeySym sym = static_cast<unsigned char>(c);
    const unsigned code = input.keycode(sym);
    ASSERT_NE(code, 0u) << "no key types '" << c << "'";
    const bool shifted = XkbKeycodeToKeysym(input.display(), KeyCode(code), 0, 0) != sym;
    if (shifted) input.key(shift, true);
    input.tap(code);
    if (shifted) input.key(shift, false);
  }
}

using Drive = std::function<void(GtkFileChooser*, nw::testing::Input&)>;

struct ChooserRun {
  nw::testing::Input* input;
  Drive drive;
  bool driven = false;
  GtkWidget* window = nullptr;
  guint refocus = 0;
};

// Hands the chooser to its drive once, when the chooser's window knows it has the keyboard
// focus: keys sent before GTK has seen the focus arrive may go nowhere.
void drive_when_active(GtkWidget* w, ChooserRun* r) {
  if (r->driven || !gtk_window_is_active(GTK_WINDOW(w))) return;
  r->driven = true;
  r->drive(GTK_FILE_CHOOSER(w), *r->input);
}

// Runs a loop, starts the pick operation on its first event, and once the chooser is mapped
// gives it the focus and hands it to `drive`; returns what the future completes with.
template <class Answer>
Answer run_chooser(const std::function<od::DialogFuture<Answer>(const nw::LoopThreadExecutor&)>& start,
                   Drive drive) {
  nw::testing::Input input;
  EXPECT_TRUE(input.ok());
  auto loop = nw::EventLoop<ChooserDone>::create({.any_thread = true});
  EXPECT_TRUE(loop);
  auto proxy = (*loop)->create_proxy();
  ChooserRun run{&input, std::move(drive)};
  // Failure guard only: a chooser still open after a minute is closed, which answers nothing.
  bool guard_fired = false;
  const guint guard = g_timeout_add_seconds(60, [](gpointer fired) -> gboolean {
    *static_cast<bool*>(fired) = true;
    ADD_FAILURE() << "the chooser was not answered within the failure guard";
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l; l = l->next) {
      if (GTK_IS_FILE_CHOOSER_DIALOG(l->data)) gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_DELETE_EVENT);
    }
    g_list_free(tops);
    return G_SOURCE_REMOVE;
  }, &guard_fired);
  std::optional<Answer> got;
  bool started = false;
  (*loop)->run([&](nw::Event<ChooserDone> e, const nw::EventLoopTarget& target, nw::LoopControl& c) {
    c = nw::control::Wait{};
    if (!started) {
      started = true;
      // The executor runs inline on the loop thread, so the chooser exists when this returns.
      auto future = start(target.executor());
      GList* tops = gtk_window_list_toplevels();
      int choosers = 0;
      for (GList* l = tops; l; l = l->next) {
        if (!GTK_IS_FILE_CHOOSER_DIALOG(l->data)) continue;
        ++choosers;
        g_signal_connect(l->data, "map-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer p) -> gboolean {
                           auto* r = static_cast<ChooserRun*>(p);
                           g_signal_connect(w, "notify::is-active",
                                            G_CALLBACK(+[](GObject* o, GParamSpec*, gpointer q) {
                                              drive_when_active(GTK_WIDGET(o), static_cast<ChooserRun*>(q));
                                            }),
                                            r);
                           // Asked again until it holds: without a window manager the server may
                           // refuse the first request (the window not viewable yet, or a later
                           // focus change elsewhere on the display).
                           r->refocus = g_timeout_add(100, +[](gpointer q) -> gboolean {
                             auto* run = static_cast<ChooserRun*>(q);
                             if (run->driven) {
                               run->refocus = 0;
                               return G_SOURCE_REMOVE;
                             }
                             gdk_window_focus(gtk_widget_get_window(run->window), GDK_CURRENT_TIME);
                             return G_SOURCE_CONTINUE;
                           }, r);
                           r->window = w;
                           gdk_window_focus(gtk_widget_get_window(w), GDK_CURRENT_TIME);
                           drive_when_active(w, r);
                           return FALSE;
                         }),
                         &run);
      }
      g_list_free(tops);
      EXPECT_EQ(choosers, 1);
      future.on_complete([proxy, &got](const Answer& a) {
        got = a;
        (void)proxy.send(ChooserDone{});
      });
    }
    if (std::holds_alternative<nw::event::User<ChooserDone>>(e.value)) c = nw::control::Exit{0};
  });
  if (!guard_fired) g_source_remove(guard);
  if (run.refocus != 0) g_source_remove(run.refocus);
  EXPECT_TRUE(got.has_value());
  return got.value_or(Answer{});
}

struct Folder {
  fs::path path;
  Folder() {
    std::string t = (fs::temp_directory_path() / "ostrelfcXXXXXX").string();
    path = mkdtemp(t.data());
    for (const char* name : {"alpha.mp4", "beta.mov", "gamma.wav"}) std::ofstream(path / name) << "x";
    fs::create_directory(path / "sub");
  }
  ~Folder() { fs::remove_all(path); }
};

GtkWidget* find_tree_view(GtkWidget* w) {
  if (GTK_IS_TREE_VIEW(w) && gtk_widget_get_mapped(w)) return w;
  if (!GTK_IS_CONTAINER(w)) return nullptr;
  GtkWidget* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(w));
  for (GList* l = children; l && !found; l = l->next) found = find_tree_view(GTK_WIDGET(l->data));
  g_list_free(children);
  return found;
}

void press(nw::testing::Input& input, unsigned long keysym) { input.tap(input.keycode(keysym)); }

class GtkFileChooser : public ::testing::Test {
 protected:
  void SetUp() override {
    // The chooser keeps its settings (size, sort order) in memory, not in the user's dconf.
    setenv("GSETTINGS_BACKEND", "memory", 1);
    x_ = nw::testing::Xvfb::start();
    if (!x_) GTEST_SKIP() << "Xvfb is not installed (/usr/bin/Xvfb)";
    ASSERT_FALSE(x_->display().empty());
    ASSERT_TRUE(x_->set_layout("us"));
  }
  std::unique_ptr<nw::testing::Xvfb> x_;
  Folder folder_;
};

// The chooser selects the named file of its starting folder once it has read the folder; Enter
// then opens it.
TEST_F(GtkFileChooser, EnterOpensTheSelectedFile) {
  const fs::path target = folder_.path / "beta.mov";
  struct Opening {
    nw::testing::Input* input = nullptr;
    std::string target;
    bool entered = false;
  } opening;
  opening.target = target.string();
  auto picked = run_chooser<od::PathAnswer>(
      [&](const nw::LoopThreadExecutor& ex) {
        return od::file_dialog_pick_file(
            ex, od::FileDialog{}.add_filter("Video", {"mp4", "mov"}).set_directory(folder_.path).set_file_name("beta.mov"));
      },
      [&](::GtkFileChooser* chooser, nw::testing::Input& in) {
        opening.input = &in;
        auto on_selection = +[](::GtkFileChooser* c, gpointer p) {
          auto* o = static_cast<Opening*>(p);
          gchar* selected = gtk_file_chooser_get_filename(c);
          const bool ready = selected && o->target == selected;
          g_free(selected);
          if (!ready || o->entered) return;
          o->entered = true;
          press(*o->input, XK_Return);
        };
        g_signal_connect(chooser, "selection-changed", G_CALLBACK(on_selection), &opening);
        on_selection(chooser, &opening);
      });
  EXPECT_EQ(picked, std::optional<fs::path>(target));
}

// A path typed from the keyboard: Ctrl+L opens the chooser's location entry, the path is typed
// over whatever it shows, and Enter opens the file once the entry shows the whole path and the
// dialog's Open button is sensitive. GTK's completion may show the whole path before the last
// keys are in; they were all sent before Enter, so Enter still comes after them. Enter activates
// the Open button (the dialog's default), which GTK makes sensitive only once the chooser has
// taken the typed path for its selection, possibly after the entry shows it; an Enter before
// that does nothing.
TEST_F(GtkFileChooser, ATypedPathAndEnterOpenThatFile) {
  const fs::path target = folder_.path / "gamma.wav";
  struct Typing {
    nw::testing::Input* input = nullptr;
    std::string target;
    GtkWidget* entry = nullptr;
    GtkWidget* open = nullptr;  // the dialog's Open button
    bool entered = false;
    static void check(gpointer p) {
      auto* t = static_cast<Typing*>(p);
      if (t->entered || !t->entry || t->target != gtk_entry_get_text(GTK_ENTRY(t->entry))) return;
      if (!t->open || !gtk_widget_is_sensitive(t->open)) return;
      t->entered = true;
      press(*t->input, XK_Return);
    }
    static void on_changed(GtkEditable*, gpointer p) { check(p); }
    static void on_sensitive(GObject*, GParamSpec*, gpointer p) { check(p); }
    static void on_focus(GtkWindow*, GtkWidget* focus, gpointer p) {
      auto* t = static_cast<Typing*>(p);
      if (t->entry || !focus || std::string(G_OBJECT_TYPE_NAME(focus)) != "GtkFileChooserEntry") return;
      // The location entry has the focus: every key from here on goes to it.
      t->entry = focus;
      g_signal_connect(focus, "changed", G_CALLBACK(on_changed), p);
      const unsigned ctrl = t->input->keycode(XK_Control_L);
      t->input->key(ctrl, true);
      press(*t->input, XK_a);
      t->input->key(ctrl, false);
      type_text(*t->input, t->target);
    }
  } typing;
  typing.target = target.string();
  auto picked = run_chooser<od::PathAnswer>(
      [&](const nw::LoopThreadExecutor& ex) {
        return od::file_dialog_pick_file(ex, od::FileDialog{}.add_filter("Audio", {"wav"}).set_directory(folder_.path));
      },
      [&](::GtkFileChooser* chooser, nw::testing::Input& in) {
        typing.input = &in;
        typing.open = gtk_dialog_get_widget_for_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
        ASSERT_NE(typing.open, nullptr);
        g_signal_connect(typing.open, "notify::sensitive", G_CALLBACK(Typing::on_sensitive), &typing);
        g_signal_connect(chooser, "set-focus", G_CALLBACK(Typing::on_focus), &typing);
        const unsigned ctrl = in.keycode(XK_Control_L);
        in.key(ctrl, true);
        press(in, XK_l);
        in.key(ctrl, false);
      });
  EXPECT_EQ(picked, std::optional<fs::path>(target));
}

TEST_F(GtkFileChooser, EscapeCancelsEveryKindWithNothingChosen) {
  for (auto kind : {od::FileDialogKind::PickFile, od::FileDialogKind::SaveFile, od::FileDialogKind::PickFolder}) {
    auto cancelled = run_chooser<od::PathAnswer>(
        [&](const nw::LoopThreadExecutor& ex) {
          auto d = od::FileDialog{}.set_directory(folder_.path).set_file_name("alpha.mp4");
          if (kind == od::FileDialogKind::SaveFile) return od::file_dialog_save_file(ex, std::move(d));
          if (kind == od::FileDialogKind::PickFolder) return od::file_dialog_pick_folder(ex, std::move(d));
          return od::file_dialog_pick_file(ex, std::move(d));
        },
        [](::GtkFileChooser*, nw::testing::Input& in) { press(in, XK_Escape); });
    EXPECT_EQ(cancelled, std::nullopt) << int(kind);
  }
  auto none = run_chooser<od::PathsAnswer>([](const nw::LoopThreadExecutor& ex) { return od::file_dialog_pick_files(ex, {}); },
                                           [](::GtkFileChooser*, nw::testing::Input& in) { press(in, XK_Escape); });
  EXPECT_EQ(none, std::nullopt) << "a cancelled dialog answers nothing, not an empty list";
}

TEST_F(GtkFileChooser, SaveTypesANameThatGetsTheDefaultExtensionAndTheFolderPickerAnswersItsFolder) {
  struct Saving {
    nw::testing::Input* input = nullptr;
    ::GtkFileChooser* chooser = nullptr;
    bool typing = false;
    bool entered = false;
    static GtkWidget* focused_entry(::GtkFileChooser* c) {
      GtkWidget* f = gtk_window_get_focus(GTK_WINDOW(c));
      return f && GTK_IS_ENTRY(f) ? f : nullptr;
    }
    static void on_selection(::GtkFileChooser* c, gpointer p) {
      auto* s = static_cast<Saving*>(p);
      GtkWidget* entry = focused_entry(c);
      if (s->typing || !entry || std::string(gtk_entry_get_text(GTK_ENTRY(entry))) != "alpha.mp4") return;
      s->typing = true;
      g_signal_connect(entry, "changed", G_CALLBACK(on_changed), p);
      const unsigned ctrl = s->input->keycode(XK_Control_L);
      s->input->key(ctrl, true);
      press(*s->input, XK_a);
      s->input->key(ctrl, false);
      type_text(*s->input, "take");
    }
    static void on_changed(GtkEditable* e, gpointer p) {
      auto* s = static_cast<Saving*>(p);
      if (s->entered || std::string(gtk_entry_get_text(GTK_ENTRY(e))) != "take") return;
      s->entered = true;
      press(*s->input, XK_Return);
    }
  } saving;
  auto saved = run_chooser<od::PathAnswer>(
      [&](const nw::LoopThreadExecutor& ex) {
        return od::file_dialog_save_file(
            ex, od::FileDialog{}.add_filter("Video", {"mp4", "mov"}).add_filter("Audio", {"wav"}).set_directory(folder_.path));
      },
      [&](::GtkFileChooser* chooser, nw::testing::Input& in) {
        EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SAVE);
        // Once the chooser has read its folder it selects an existing file and shows its name
        // in the name entry; the user then selects that name, types another one and presses
        // Enter when the entry shows it.
        saving.input = &in;
        saving.chooser = chooser;
        g_signal_connect(chooser, "selection-changed", G_CALLBACK(Saving::on_selection), &saving);
        gtk_file_chooser_select_filename(chooser, (folder_.path / "alpha.mp4").c_str());
      });
  EXPECT_EQ(saved, std::optional<fs::path>(folder_.path / "take.mp4"));

  // The folder picker opens in the starting folder (given with a verbatim prefix) and, with
  // nothing selected, answers that folder.
  auto folder = run_chooser<od::PathAnswer>(
      [&](const nw::LoopThreadExecutor& ex) {
        return od::file_dialog_pick_folder(
            ex, od::FileDialog{}.add_filter("Video", {"mp4"}).set_directory("\\\\?\\" + (folder_.path / "sub").string()));
      },
      [](::GtkFileChooser* chooser, nw::testing::Input& in) {
        GSList* filters = gtk_file_chooser_list_filters(chooser);
        EXPECT_EQ(filters, nullptr) << "the folder picker shows no file types";
        g_slist_free(filters);
        press(in, XK_Return);
      });
  EXPECT_EQ(folder, std::optional<fs::path>(folder_.path / "sub"));
}

TEST_F(GtkFileChooser, SeveralFilesComeBackTogetherAndFiltersKeepTheirOrderAndPatterns) {
  // The chooser selects a file once it has read its folder; when the list has drawn its rows the
  // user clicks the first file, Ctrl-clicks the second and presses Enter.
  struct Multi {
    nw::testing::Input* input = nullptr;
    GtkWidget* list = nullptr;
    int phase = 0;
    std::vector<std::string> names = {"alpha.mp4", "beta.mov"};
    std::vector<std::pair<int, int>> rows;  // screen centres of their rows
    GtkWidget* chooser = nullptr;
    gulong draw_handler = 0;
    static gboolean on_drawn(GtkWidget* list, cairo_t*, gpointer p) {
      auto* m = static_cast<Multi*>(p);
      if (m->phase != 1) return FALSE;
      int ox = 0, oy = 0;
      gdk_window_get_origin(gtk_widget_get_window(m->chooser), &ox, &oy);
      GtkTreeModel* model = gtk_tree_view_get_model(GTK_TREE_VIEW(list));
      if (!model) return FALSE;  // still loading
      int file_column = -1;
      for (int col = 0; col < gtk_tree_model_get_n_columns(model) && file_column < 0; ++col) {
        if (g_type_is_a(gtk_tree_model_get_column_type(model, col), G_TYPE_FILE)) file_column = col;
      }
      if (file_column < 0) {
        ADD_FAILURE() << "the file list holds no files";
        m->phase = -1;
        return FALSE;
      }
      std::vector<std::pair<int, int>> rows(m->names.size(), {-1, -1});
      GtkTreeIter it;
      for (bool ok = gtk_tree_model_get_iter_first(model, &it); ok; ok = gtk_tree_model_iter_next(model, &it)) {
        GFile* file = nullptr;
        gtk_tree_model_get(model, &it, file_column, &file, -1);
        if (!file) continue;
        char* base = g_file_get_basename(file);
        g_object_unref(file);
        const std::string name = base ? base : "";
        g_free(base);
        for (size_t i = 0; i < m->names.size(); ++i) {
          if (name != m->names[i]) continue;
          GtkTreePath* path = gtk_tree_model_get_path(model, &it);
          GdkRectangle r;
          gtk_tree_view_get_cell_area(GTK_TREE_VIEW(list), path, nullptr, &r);
          gtk_tree_path_free(path);
          if (r.height <= 0) continue;
          int wx = 0, wy = 0, tx = 0, ty = 0;
          gtk_tree_view_convert_bin_window_to_widget_coords(GTK_TREE_VIEW(list), r.x + 20, r.y + r.height / 2, &wx, &wy);
          gtk_widget_translate_coordinates(list, m->chooser, wx, wy, &tx, &ty);
          rows[i] = {ox + tx, oy + ty};
        }
      }
      for (const auto& r : rows) {
        if (r.first < 0) return FALSE;  // not laid out yet: a later draw has it
      }
      m->rows = rows;
      m->phase = 2;
      g_signal_handler_disconnect(list, m->draw_handler);
      m->click_row(0, false);
      return FALSE;
    }
    static guint count(::GtkFileChooser* c) {
      GSList* files = gtk_file_chooser_get_filenames(c);
      const guint n = g_slist_length(files);
      g_slist_free_full(files, g_free);
      return n;
    }
    void click_row(size_t i, bool with_control) {
      const unsigned ctrl = input->keycode(XK_Control_L);
      input->move(rows[i].first, rows[i].second);
      if (with_control) input->key(ctrl, true);
      input->click(1);
      if (with_control) input->key(ctrl, false);
    }
    static void on_selection(::GtkFileChooser* c, gpointer p) {
      auto* m = static_cast<Multi*>(p);
      const guint n = count(c);
      if (m->phase == 0 && n >= 1) {
        m->list = find_tree_view(GTK_WIDGET(c));
        ASSERT_NE(m->list, nullptr);
        m->chooser = GTK_WIDGET(c);
        // The rows have their places once the list has drawn them.
        m->phase = 1;
        m->draw_handler = g_signal_connect_after(m->list, "draw", G_CALLBACK(on_drawn), p);
        gtk_widget_queue_draw(m->list);
      } else if (m->phase == 2 && n == 1 && gtk_widget_has_focus(m->list)) {
        m->phase = 3;
        m->click_row(1, true);
      } else if (m->phase == 3 && n == 2) {
        m->phase = 4;
        press(*m->input, XK_Return);
      }
    }
  } multi;
  auto picked = run_chooser<od::PathsAnswer>(
      [&](const nw::LoopThreadExecutor& ex) {
        return od::file_dialog_pick_files(ex, od::FileDialog{}
                                                  .add_filter("Video", {"mp4", "MOV"})
                                                  .add_filter("Audio", {"wav"})
                                                  .set_directory(folder_.path));
      },
      [&](::GtkFileChooser* chooser, nw::testing::Input& in) {
        EXPECT_TRUE(gtk_file_chooser_get_select_multiple(chooser));
        std::vector<std::pair<std::string, std::string>> shown;
        GSList* filters = gtk_file_chooser_list_filters(chooser);
        for (GSList* l = filters; l; l = l->next) {
          GVariant* v = gtk_file_filter_to_gvariant(GTK_FILE_FILTER(l->data));
          gchar* text = g_variant_print(v, FALSE);
          shown.emplace_back(gtk_file_filter_get_name(GTK_FILE_FILTER(l->data)), text);
          g_free(text);
          g_variant_unref(v);
        }
        g_slist_free(filters);
        ASSERT_EQ(shown.size(), 2u);
        EXPECT_EQ(shown[0].first, "Video");
        EXPECT_EQ(shown[0].second, "('Video', [(0, '*.[mM][pP]4'), (0, '*.[mM][oO][vV]')])");
        EXPECT_EQ(shown[1].first, "Audio");
        multi.input = &in;
        g_signal_connect(chooser, "selection-changed", G_CALLBACK(Multi::on_selection), &multi);
        gtk_file_chooser_select_filename(chooser, (folder_.path / "alpha.mp4").c_str());
      });
  ASSERT_TRUE(picked.has_value());
  auto paths = *picked;
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<fs::path>{folder_.path / "alpha.mp4", folder_.path / "beta.mov"}));
}

}  // namespace file_dialog_gtk_test
