// A tool with a small window. With a number of seconds as first argument it closes itself after
// that time; without, it stays until the window is closed.
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <cstdlib>
#include <iostream>

#include "modules/small_utils.h"

int main(int argc, char** argv) {
    modules::utils::install_crash_reporter_hook();
    QApplication app(argc, argv);
    long seconds = 0;
    if (argc > 1) {
        char* end = nullptr;
        seconds = std::strtol(argv[1], &end, 10);
        if (end == argv[1] || *end != '\0' || seconds < 0) {
            std::cerr << "usage: " << argv[0] << " [seconds]\n";
            return 2;
        }
    }

    QWidget window;
    window.setObjectName("sample_window");
    window.setWindowTitle("Sample window");
    auto* layout = new QVBoxLayout(&window);
    auto* label = new QLabel("A sample tool of the DevTools family.", &window);
    auto* close = new QPushButton("Close", &window);
    close->setObjectName("close_button");
    layout->addWidget(label);
    layout->addWidget(close);
    QObject::connect(close, &QPushButton::clicked, &window, &QWidget::close);
    window.resize(320, 120);
    window.show();
    if (seconds > 0)
        QTimer::singleShot(std::chrono::seconds(seconds), &window, &QWidget::close);
    return QApplication::exec();
}
