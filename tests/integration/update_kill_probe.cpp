// Runs one update of a tool in its own process and kills itself with SIGKILL at a chosen step
// boundary of the installation, the way a power cut or the operator would end it.
//
//   update_kill_probe <work dir> <server url> <branch> <tool> <status> <unix_ts> <kill at>
//
// <kill at> counts the step boundaries from 0; -1 runs to the end. Every boundary reached is
// printed as a line "step: <name>" on standard output before the kill, so that the test learns the steps.

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include <signal.h>
#include <unistd.h>

#include "autorun/branch.h"
#include "autorun/devtool.h"
#include "autorun/server_selection.h"
#include "autorun/update_engine.h"

int main(int argc, char** argv) {
    if (argc != 8) {
        std::fprintf(stderr, "usage: update_kill_probe WORK_DIR SERVER BRANCH TOOL STATUS UNIX_TS KILL_AT\n");
        return 2;
    }
    QApplication application(argc, argv);
    if (::chdir(argv[1]) != 0) {
        std::perror("chdir");
        return 2;
    }
    autorun::nexus_server_url = argv[2];
    autorun::update_global_branch(argv[3]);
    const int kill_at = std::atoi(argv[7]);
    int step = 0;
    autorun::update_step_hook = [&](const std::string& name) {
        // On a line of its own: the download's console line has no line feed.
        std::printf("\nstep: %s\n", name.c_str());
        std::fflush(stdout);
        if (step++ == kill_at) {
            ::kill(::getpid(), SIGKILL);
        }
    };
    autorun::devtool tool(argv[4]);
    tool.status = argv[5];
    tool.unix_ts = std::atoll(argv[6]);
    tool.device_visible = true;
    try {
        tool.update();
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "update failed: %s\n", failure.what());
        return 1;
    }
    return 0;
}
