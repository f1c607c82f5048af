#include "autorun/login.h"

#include <QCloseEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProxyStyle>
#include <QPushButton>
#include <QVBoxLayout>

#include "modules/crypt.h"
#include "modules/utils.h"

#include "autorun/cancellation.h"
#include "autorun/credentials.h"
#include "autorun/jobs.h"
#include "autorun/main_window.h"
#include "autorun/refresh.h"
#include "autorun/repository_client.h"
#include "autorun/server_selection.h"
#include "autorun/state.h"
#include "autorun/view_gate.h"

namespace autorun {

namespace {

// A submission runs. Its credential test turns the event loop, and the dialog must outlive the
// handler of its own button; view changes wait meanwhile.
bool submitting() {
    return gate().holds(view_gate::activity::login);
}

// The masked entry shows "*" for every character, whatever the platform's style would draw.
class star_echo_style final : public QProxyStyle {
public:
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* hint_return) const override {
        if (hint == QStyle::SH_LineEdit_PasswordCharacter) {
            return '*';
        }
        return QProxyStyle::styleHint(hint, option, widget, hint_return);
    }
};

class login_dialog final : public QWidget {
public:
    explicit login_dialog(QWidget* parent) : QWidget(parent, Qt::Window) {
        setWindowTitle("Login");
        auto* layout = new QVBoxLayout(this);
        auto* username_lab = new QLabel("Username:", this);
        username_entry_ = new QLineEdit(this);
        username_entry_->setObjectName("login_username");
        auto* password_lab = new QLabel("Password:", this);
        password_entry_ = new QLineEdit(this);
        password_entry_->setObjectName("login_password");
        password_entry_->setEchoMode(QLineEdit::Password);
        submit_btn_ = new QPushButton("Submit", this);
        submit_btn_->setObjectName("login_submit");
        submit_btn_->setAutoDefault(false);
        // Made after the entry, so that it goes after the entry that uses it.
        auto* style = new star_echo_style;
        style->setParent(this);
        password_entry_->setStyle(style);

        for (QWidget* touched : {static_cast<QWidget*>(username_entry_), static_cast<QWidget*>(password_entry_),
                                 static_cast<QWidget*>(submit_btn_)}) {
            touched->setMinimumHeight(FINGER_SIZE_px);
        }
        username_entry_->setMinimumWidth(6 * FINGER_SIZE_px);
        password_entry_->setMinimumWidth(6 * FINGER_SIZE_px);
        submit_btn_->setMinimumWidth(3 * FINGER_SIZE_px);
        for (QWidget* widget : {static_cast<QWidget*>(username_lab), static_cast<QWidget*>(username_entry_),
                                static_cast<QWidget*>(password_lab), static_cast<QWidget*>(password_entry_),
                                static_cast<QWidget*>(submit_btn_)}) {
            layout->addWidget(widget, 0, Qt::AlignHCenter);
        }

        // Only the button submits: no shortcut, no default button, Return in an entry does nothing.
        QObject::connect(submit_btn_, &QPushButton::clicked, this, [this] {
            start_job([username = username_entry_->text().toStdString(),
                       password = password_entry_->text().toStdString()] { return submit_login(username, password); });
        });
    }

protected:
    void closeEvent(QCloseEvent* event) override {
        if (submitting()) {
            event->ignore();
            return;
        }
        event->accept();
        on_popup_close();
    }

private:
    QLineEdit* username_entry_;
    QLineEdit* password_entry_;
    QPushButton* submit_btn_;
};

// Destroys and forgets the dialog and hides the on-screen keyboard again.
void destroy_popup() {
    if (QWidget* dialog = popup.data()) {
        popup = nullptr;
        dialog->hide();
        dialog->deleteLater();
        modules::utils::hide_on_screen_keyboard(true);
    }
}

}  // namespace

void get_nexus_login_and_pass() {
    if (!popup.isNull()) {
        return;
    }
    auto* dialog = new login_dialog(root.data());
    popup = dialog;
    // Start-up hid the on-screen keyboard; the operator needs it to type.
    modules::utils::hide_on_screen_keyboard(false);
    dialog->show();
}

QCoro::Task<> submit_login(std::string username, std::string password) {
    if (submitting()) {
        co_return;
    }
    const view_gate::hold submission(view_gate::activity::login);

    if (modules::crypt::encrypt_text_to_file(credential_text(username, password), nexus_auth.file_name)) {
        LOG_DEBUG(log(), "Authentication processed successfully.");
    } else {
        LOG_ERROR(log(), "Authentication processing failed.");
    }
    // The selection of a refresh under way is awaited: its flags and URL are one result.
    const server_selection selection = co_await settled_server_selection();
    if (!selection.internal_nexus_reachable && selection.external_nexus_reachable) {
        // The pair as typed, not as the file would give it back.
        nexus_auth.auth = credential_pair{username, password};
        // A failing test request passes on to the job's top, which logs it as an uncaught failure:
        // the dialog stays open and no refresh follows.
        if (co_await credentials_have_access(*nexus_auth.auth)) {
            LOG_INFO(log(), "Credentials have access to Nexus!");
        } else {
            LOG_INFO(log(), "Credentials don't have access to Nexus.");
        }
    }
    destroy_popup();
    // Runs once this submission has returned and the gate opens.
    take_down_view_for_login();
}

void on_popup_close() {
    destroy_popup();
}

}  // namespace autorun
