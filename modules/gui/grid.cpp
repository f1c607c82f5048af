#include "modules/gui/grid.h"

#include <QAbstractButton>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyleOptionButton>
#include <QWidget>
#include <QWidgetItem>
#include <algorithm>
#include <memory>

namespace modules::tk_utils {
namespace {

// A widget's layout item with empty space around it, so that padding lies outside the widget:
// the widget keeps its own size and look, and a test sees its true geometry.
class padded_item final : public QWidgetItem {
public:
    padded_item(QWidget* widget, int padx, int pady) : QWidgetItem(widget), padx_(padx), pady_(pady) {}

    [[nodiscard]] QSize sizeHint() const override { return grow(QWidgetItem::sizeHint()); }
    [[nodiscard]] QSize minimumSize() const override { return grow(QWidgetItem::minimumSize()); }
    [[nodiscard]] QSize maximumSize() const override { return grow(QWidgetItem::maximumSize()); }
    [[nodiscard]] int heightForWidth(int width) const override {
        const int inner = QWidgetItem::heightForWidth(width - 2 * padx_);
        return inner < 0 ? inner : inner + 2 * pady_;
    }
    void setGeometry(const QRect& rect) override {
        QWidgetItem::setGeometry(rect.adjusted(padx_, pady_, -padx_, -pady_));
    }

    [[nodiscard]] int padx() const { return padx_; }
    [[nodiscard]] int pady() const { return pady_; }

private:
    [[nodiscard]] QSize grow(QSize size) const {
        return {std::min(size.width() + 2 * padx_, QWIDGETSIZE_MAX),
                std::min(size.height() + 2 * pady_, QWIDGETSIZE_MAX)};
    }

    int padx_;
    int pady_;
};

}  // namespace

void grid(QGridLayout* layout, QWidget* widget, const grid_options& options) {
    if (layout->indexOf(widget) >= 0) {
        layout->removeWidget(widget);
    }
    auto item = std::make_unique<padded_item>(widget, options.padx, options.pady);
    // The layout takes ownership of the item (and sets its alignment).
    layout->addItem(item.release(), options.row, options.column, options.rowspan, options.columnspan,
                    options.alignment);
    widget->show();
}

void grid_forget(QGridLayout* layout, QWidget* widget) {
    layout->removeWidget(widget);
    widget->hide();
}

std::optional<grid_options> grid_info(QGridLayout* layout, QWidget* widget) {
    const int index = layout->indexOf(widget);
    if (index < 0) {
        return std::nullopt;
    }
    grid_options options;
    layout->getItemPosition(index, &options.row, &options.column, &options.rowspan, &options.columnspan);
    auto* item = layout->itemAt(index);
    options.alignment = item->alignment();
    if (const auto* padded = dynamic_cast<const padded_item*>(item)) {
        options.padx = padded->padx();
        options.pady = padded->pady();
    }
    return options;
}

namespace {
// Above and below the lines of a button: a one-pixel border, focus ring and padding, twice.
constexpr int BUTTON_FRAME_px = 6;
}  // namespace

void set_text_size(QWidget* widget, std::optional<int> width_chars, std::optional<int> height_lines) {
    const QFontMetrics metrics(widget->font());
    QSize text(width_chars ? *width_chars * metrics.horizontalAdvance(QLatin1Char('0')) : 0,
               height_lines ? *height_lines * metrics.lineSpacing() : 0);
    QSize outer = text;
    if (auto* button = qobject_cast<QPushButton*>(widget)) {
        QStyleOptionButton option;
        option.initFrom(button);
        option.text = button->text();
        outer = button->style()->sizeFromContents(QStyle::CT_PushButton, &option, text, button);
        // A height in lines is the lines and a thin frame, as a classic toolkit's button has it;
        // the style's generous margins would push a full page of cells off a 1024-pixel screen.
        if (height_lines) {
            outer.setHeight(std::min(outer.height(), text.height() + BUTTON_FRAME_px));
        }
    } else if (auto* label = qobject_cast<QLabel*>(widget)) {
        const int extra = 2 * (label->margin() + label->frameWidth());
        outer += QSize(extra, extra);
    }
    if (width_chars) {
        widget->setMinimumWidth(outer.width());
    }
    if (height_lines) {
        widget->setFixedHeight(outer.height());
    }
}

}  // namespace modules::tk_utils
