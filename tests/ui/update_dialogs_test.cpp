// The update dialogs as the user sees them: the prompt's texts and buttons and what each
// answers, the progress dialog that only the upgrade closes, the error dialog.

#include "core/async.h"
#include "support/test_env.h"
#include "ui/update_dialogs.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>

#include <gtest/gtest.h>

namespace {

// An update to v2.0 that always needs installing, with fixed notes; only force and urgent vary
// between callers.
UpdateInfo info(bool force, bool urgent) {
    UpdateInfo i;
    i.latest = QStringLiteral("2.0");
    i.needUpdate = true;
    i.force = force;
    i.urgent = urgent;
    i.notes = QStringLiteral("修复若干问题");
    return i;
}

// The first visible child of type T anywhere under window, or nullptr; the dialogs under test are
// found as children of the window given to UpdateDialogs.
template <class T>
T* visible(QWidget& window) {
    for (T* w : window.findChildren<T*>())
        if (w->isVisible()) return w;
    return nullptr;
}

QPushButton* button(QWidget* parent, const QString& text) {
    for (QPushButton* b : parent->findChildren<QPushButton*>())
        if (b->text() == text) return b;
    return nullptr;
}

TEST(UpdateDialogsTexts, TitleBodyAndLaterButtonFollowTheUrgency) {
    struct Case {
        bool force;
        bool urgent;
        const char* title;
        const char* tail;
        const char* later;
    };
    // force outranks urgent: both forced rows expect the same title, tail and later label whatever
    // urgent says.
    const Case cases[] = {
        {true, false, "此版本已不再支持：请立即升级到 v2.0", "服务器已停止支持当前版本，不升级将无法正常使用。\n", "稍后(5分钟)"},
        {true, true, "此版本已不再支持：请立即升级到 v2.0", "服务器已停止支持当前版本，不升级将无法正常使用。\n", "稍后(5分钟)"},
        {false, true, "重要升级：请尽快更新到 v2.0", "本次为重要升级，建议尽快更新。\n", "稍后提醒"},
        {false, false, "发现新版本 v2.0", "", "稍后提醒"},
    };
    for (const Case& c : cases) {
        const UpdateInfo i = info(c.force, c.urgent);
        EXPECT_EQ(UpdateDialogs::promptTitle(i), QString::fromUtf8(c.title));
        // The expected body is the current-version line, the notes, the urgency tail (which
        // carries its own newline, or is empty), then the fixed closing line.
        EXPECT_EQ(UpdateDialogs::promptBody(i), QStringLiteral("当前版本 v1.2\n\n修复若干问题\n\n") + QString::fromUtf8(c.tail) +
                                                    QStringLiteral("升级将自动下载、校验并重启，全程无需手动操作"));
        EXPECT_EQ(UpdateDialogs::laterLabel(i), QString::fromUtf8(c.later));
    }
}

TEST(UpdateDialogsPrompt, EachButtonAnswersAndClosingAnswersNothing) {
    struct Case {
        const char* press;  // "" = closed with Esc
        std::optional<UpdateUi::Answer> answer;
    };
    const Case cases[] = {
        {"立即升级", UpdateUi::Answer::download},
        {"稍后提醒", UpdateUi::Answer::later},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.press);
        QWidget window;
        window.show();
        UpdateDialogs dialogs(&window);
        bool done = false;
        // Starts at later rather than nullopt, so in the Esc case only the coroutine writing its
        // answer can make the check pass.
        std::optional<UpdateUi::Answer> answer = UpdateUi::Answer::later;
        // State goes in through pointer parameters, which are copied into the coroutine frame,
        // rather than through captures held by the lambda object.
        auto ask = [](UpdateDialogs* d, bool* done, std::optional<UpdateUi::Answer>* out) -> QCoro::Task<> {
            auto prompt = d->prompt(info(false, false));
            *out = co_await std::move(prompt);
            *done = true;
        };
        // detach starts the coroutine; it runs until the prompt suspends, so the dialog is already
        // shown when the next line looks for it.
        detach(ask(&dialogs, &done, &answer));
        QDialog* dialog = visible<QDialog>(window);
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->windowTitle(), QStringLiteral("发现新版本 v2.0"));
        if (*c.press) {
            QPushButton* b = button(dialog, QString::fromUtf8(c.press));
            ASSERT_NE(b, nullptr);
            b->click();
        } else {
            // Closing without pressing a button, as Esc does; the prompt must then yield nullopt.
            dialog->reject();
        }
        // The answer is set only once the event loop resumes the coroutine.
        ASSERT_TRUE(spinUntil([&] { return done; }, 2000));
        EXPECT_EQ(answer, c.answer);
    }
}

TEST(UpdateDialogsProgress, OnlyTheUpgradeClosesItAndErrorsSayWhatHappened) {
    QWidget window;
    window.show();
    UpdateDialogs dialogs(&window);
    dialogs.showProgress();
    QDialog* dialog = visible<QDialog>(window);
    ASSERT_NE(dialog, nullptr);
    QProgressBar* bar = dialog->findChild<QProgressBar*>();
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->maximum(), 0);  // indeterminate until a fraction is known
    bool preparing = false;
    for (QLabel* l : dialog->findChildren<QLabel*>()) preparing |= l->text() == QStringLiteral("正在准备升级…");
    EXPECT_TRUE(preparing);
    dialogs.setProgress(0.25, QStringLiteral("正在下载升级包…"));
    // A fraction of 0.25 on the 0 to 1000 range gives a value of 250.
    EXPECT_EQ(bar->maximum(), 1000);
    EXPECT_EQ(bar->value(), 250);
    // Esc must not dismiss the progress dialog; only closeProgress hides it.
    dialog->reject();  // Esc
    EXPECT_TRUE(dialog->isVisible());
    dialogs.closeProgress();
    EXPECT_FALSE(dialog->isVisible());

    dialogs.showError(QStringLiteral("自动升级失败，已为你打开下载页面，请手动下载并解压覆盖程序目录"));
    QMessageBox* box = visible<QMessageBox>(window);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowTitle(), QStringLiteral("升级失败"));
    EXPECT_EQ(box->text(), QStringLiteral("自动升级失败，已为你打开下载页面，请手动下载并解压覆盖程序目录"));
    // The error box must offer its single acknowledging button.
    ASSERT_NE(button(box, QStringLiteral("知道了")), nullptr);
}

} // namespace
