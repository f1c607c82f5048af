// The view gate without a window: holds, deferred triggers, superseded refreshes.

#include "autorun/view_gate.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTest>
#include <vector>

#include <gtest/gtest.h>

#include "autorun/repository_client.h"

namespace {

using activity = autorun::view_gate::activity;

// Each test starts and ends with a reset gate. take_downs_ records, in order, the read_branch flag
// of every take-down the gate performs.
class ViewGate : public testing::Test {
protected:
    void SetUp() override {
        autorun::gate().reset();
        // The callback captures this. TearDown installs an empty callback, so the process-wide
        // gate never calls into a fixture that has been destroyed.
        autorun::gate().set_take_down([this](bool read_branch) { take_downs_.push_back(read_branch); });
    }
    void TearDown() override {
        autorun::gate().set_take_down({});
        autorun::gate().reset();
    }

    std::vector<bool> take_downs_;
};

TEST_F(ViewGate, OpenGate_TakesTheViewDownAtOnce) {
    EXPECT_TRUE(autorun::gate().open());
    autorun::gate().trigger(true);
    autorun::gate().trigger(false);
    EXPECT_EQ(take_downs_, (std::vector<bool>{true, false}));
    EXPECT_FALSE(autorun::gate().pending());
}

// Whatever holds the gate, triggers meanwhile give one take-down, after the holder has returned
// and from the event loop; it reads the branch when any of the triggers did.
TEST_F(ViewGate, TriggersWhileHeld_OneTakeDownOnceTheLastHolderHasReturned) {
    // Each kind of activity takes a turn as the outer holder. The nested update hold shows that
    // ending an inner hold does not open the gate while an outer one remains.
    for (const activity what : {activity::update, activity::download_guard, activity::login, activity::branch_menu}) {
        take_downs_.clear();
        QSignalSpy opened(&autorun::gate(), &autorun::view_gate::opened);
        {
            const autorun::view_gate::hold outer(what);
            {
                const autorun::view_gate::hold inner(activity::update);
                // The flags go false, true, false, and the single take-down expected below carries
                // true. Triggers made while the gate is held merge, and the merged take-down reads
                // the branch if any trigger asked for it.
                autorun::gate().trigger(false);
                autorun::gate().trigger(true);
                autorun::gate().trigger(false);
            }
            EXPECT_FALSE(autorun::gate().open()) << "the outer hold still holds";
            // Running the event loop while the gate is still held must not deliver the deferred
            // take-down.
            QCoreApplication::processEvents();
            EXPECT_TRUE(take_downs_.empty());
            EXPECT_TRUE(autorun::gate().pending());
        }
        // The outer hold's destructor has just run, so an empty list here proves the take-down is
        // posted to the event loop rather than run inside the release.
        EXPECT_TRUE(take_downs_.empty()) << "not inside the holder's return";
        // Spins the event loop for up to 1000 ms until the posted take-down arrives.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !take_downs_.empty(); }, 1000));
        EXPECT_EQ(take_downs_, std::vector<bool>{true});
        EXPECT_EQ(opened.count(), 1);
        EXPECT_FALSE(autorun::gate().pending());
    }
}

TEST_F(ViewGate, TriggerDuringARefresh_SupersedesItAndCancelsItsRequests) {
    autorun::batch_cancel cancel;
    {
        const autorun::view_gate::hold refreshing(activity::refresh);
        autorun::gate().begin_refresh();
        // Registers the refresh's batch_cancel, so that a trigger during the refresh can cancel
        // the refresh's requests.
        autorun::gate().set_refresh_cancel(&cancel);
        EXPECT_FALSE(autorun::gate().superseded());
        autorun::gate().trigger(true);
        EXPECT_TRUE(autorun::gate().superseded());
        EXPECT_TRUE(cancel.cancelled());
        // Unregisters the local batch_cancel while the refresh hold still exists, so the gate
        // keeps no pointer to it once the test ends.
        autorun::gate().set_refresh_cancel(nullptr);
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return !take_downs_.empty(); }, 1000));
    EXPECT_EQ(take_downs_, std::vector<bool>{true});
}

TEST_F(ViewGate, TriggerDuringAnUpdate_LeavesTheRunningRefreshAlone) {
    autorun::batch_cancel cancel;
    // The batch_cancel is registered outside any refresh hold. It must stay uncancelled because
    // the trigger below happens under an update hold.
    autorun::gate().set_refresh_cancel(&cancel);
    {
        const autorun::view_gate::hold updating(activity::update);
        autorun::gate().trigger(false);
    }
    EXPECT_FALSE(autorun::gate().superseded());
    EXPECT_FALSE(cancel.cancelled());
    EXPECT_TRUE(QTest::qWaitFor([&] { return !take_downs_.empty(); }, 1000));
    autorun::gate().set_refresh_cancel(nullptr);
}

TEST_F(ViewGate, DownloadGuard_IsCallbackEnabled) {
    EXPECT_TRUE(autorun::callback_enabled());
    {
        const autorun::view_gate::hold guard(activity::download_guard);
        // callback_enabled is false only while a download_guard hold is alive. It is true again as
        // soon as the hold ends.
        EXPECT_FALSE(autorun::callback_enabled());
    }
    EXPECT_TRUE(autorun::callback_enabled());
}

}  // namespace

int main(int argc, char** argv) {
    // The QCoreApplication exists before any test runs, because the event loop, QSignalSpy and
    // QTest::qWaitFor need it.
    QCoreApplication application(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
