#include "modules/gui/tk_utils.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QImageReader>
#include <QPixmap>
#include <QWidget>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "modules/setup_logging.h"
#include "modules/small_utils.h"

namespace fs = std::filesystem;

namespace modules::tk_utils {
namespace {

const setup_logging::logger_ptr& log() {
    static const auto logger = setup_logging::attach_to_default_logger("tk_utils");
    return logger;
}

// Where the embedded files live inside the program.
constexpr const char* EMBEDDED_ROOT = ":/resources";

// Owns the materialised copy of the embedded resources; removes it when the program ends.
class materialised_resources {
public:
    materialised_resources() {
        std::string pattern = (fs::temp_directory_path() / "autorun-resources-XXXXXX").string();
        // mkdtemp creates the folder with mode 0700: nobody else can swap the files we read later.
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::system_error(errno, std::generic_category(), "cannot create the resource folder " + pattern);
        }
        directory_ = pattern;
        copy_embedded(directory_ / "resources");
    }
    ~materialised_resources() {
        std::error_code ignored;
        fs::remove_all(directory_, ignored);
    }
    materialised_resources(const materialised_resources&) = delete;
    materialised_resources& operator=(const materialised_resources&) = delete;

    [[nodiscard]] std::string path() const { return directory_.string(); }

private:
    static void copy_embedded(const fs::path& target) {
        fs::create_directories(target);
        QDirIterator it(EMBEDDED_ROOT, QDir::Files, QDirIterator::Subdirectories);
        const auto prefix_length = QString(EMBEDDED_ROOT).size() + 1;
        while (it.hasNext()) {
            const QString source = it.next();
            const fs::path destination = target / source.mid(prefix_length).toStdString();
            fs::create_directories(destination.parent_path());
            QFile in(source);
            if (!in.open(QIODevice::ReadOnly)) {
                throw std::runtime_error("cannot read the embedded resource " + source.toStdString());
            }
            const QByteArray data = in.readAll();
            std::ofstream out(destination, std::ios::binary | std::ios::trunc);
            out.write(data.constData(), data.size());
            if (!out.flush()) {
                throw std::runtime_error("cannot write the resource file " + destination.string());
            }
        }
    }

    fs::path directory_;
};

struct base_directory_state {
    std::optional<std::string> chosen;
    std::unique_ptr<materialised_resources> materialised;
};

base_directory_state& base_state() {
    static base_directory_state state;
    return state;
}

}  // namespace

const std::string& resource_base_directory() {
    auto& state = base_state();
    if (!state.chosen) {
        if (QDir(EMBEDDED_ROOT).exists()) {
            state.materialised = std::make_unique<materialised_resources>();
            state.chosen = state.materialised->path();
            LOG_DEBUG(log(), fmt::format("resources materialised in {}", *state.chosen));
            // The support library looks up packaged data files (sounds) without Qt.
            modules::utils::set_packaged_data_dir(*state.chosen);
        } else {
            // A program that carries no resources finds them in the working directory it was started in.
            state.chosen = fs::current_path().string();
        }
    }
    return *state.chosen;
}

void set_resource_base_directory(const std::string& directory) {
    base_state().chosen = directory;
}

std::string resource_path(const std::string& relative_path) {
    const std::string& base = resource_base_directory();
    // A base that is the root folder already ends with the separator.
    return base + (!base.empty() && base.back() == '/' ? "" : "/") + relative_path;
}

void add_tk_icon(QWidget* window, const std::string& image_path) {
    std::error_code error;
    if (!fs::is_regular_file(image_path, error)) {
        LOG_WARNING(log(), "no icon found");
        return;
    }
    // An icon file may hold several sizes; the window system picks the one it needs.
    QIcon icon;
    QImageReader reader(QString::fromStdString(image_path));
    do {
        const QImage image = reader.read();
        if (!image.isNull()) {
            icon.addPixmap(QPixmap::fromImage(image));
        }
    } while (reader.jumpToNextImage());
    if (icon.isNull()) {
        throw std::runtime_error(fmt::format("the icon file {} holds no readable image: {}", image_path,
                                             reader.errorString().toStdString()));
    }
    window->setWindowIcon(icon);
}

}  // namespace modules::tk_utils
