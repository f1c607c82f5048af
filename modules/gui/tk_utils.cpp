#include "modules/gui/tk_utils.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QImage>
#include <QImageReader>
#include <QPixmap>
#include <QWidget>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "modules/folders.h"
#include "modules/setup_logging.h"
#include "modules/small_utils.h"

namespace fs = std::filesystem;

namespace modules::tk_utils {
namespace {

const setup_logging::logger_ptr& log() {
    static const auto logger = setup_logging::attach_to_default_logger("modules.tk_utils");
    return logger;
}

// Where the embedded files live inside the program.
constexpr const char* EMBEDDED_ROOT = ":/resources";

void copy_embedded(const fs::path& target) {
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

// The embedded files by their path below the root, with their sizes.
std::map<std::string, std::uintmax_t> embedded_files() {
    std::map<std::string, std::uintmax_t> files;
    QDirIterator it(EMBEDDED_ROOT, QDir::Files, QDirIterator::Subdirectories);
    const auto prefix_length = QString(EMBEDDED_ROOT).size() + 1;
    while (it.hasNext()) {
        const QString source = it.next();
        files[source.mid(prefix_length).toStdString()] = static_cast<std::uintmax_t>(QFileInfo(source).size());
    }
    return files;
}

// Names the content: programs that carry the same files share one copy.
std::string content_key(const std::map<std::string, std::uintmax_t>& files) {
    QCryptographicHash hash(QCryptographicHash::Sha256);
    for (const auto& [name, size] : files) {
        QFile in(QString(EMBEDDED_ROOT) + "/" + QString::fromStdString(name));
        if (!in.open(QIODevice::ReadOnly)) {
            throw std::runtime_error("cannot read the embedded resource " + name);
        }
        hash.addData(QByteArray::fromStdString(name + '\0' + std::to_string(size) + '\0'));
        hash.addData(in.readAll());
    }
    return hash.result().toHex().left(16).toStdString();
}

// Where this user's resource copies live: the user's runtime folder, which the session empties at
// logout, or else a folder of the user's own in the temp directory. Another account may have made
// that folder's name first; then a name of this run's own is taken, and said, since the copy is
// made again at every start while the name stays taken.
std::optional<fs::path> user_resource_root() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && *runtime != '\0' &&
        folders::private_folder((fs::path(runtime) / "autorun-resources").string())) {
        return fs::path(runtime) / "autorun-resources";
    }
    const std::string name = "autorun-resources-" + std::to_string(::geteuid());
    const auto chosen = folders::private_folder_in(fs::temp_directory_path().string(), name);
    if (!chosen) {
        return std::nullopt;
    }
    if (chosen->other_name) {
        const std::string message =
            fmt::format("{} is not a private folder of this account; the resources go to {} instead",
                        (fs::temp_directory_path() / name).string(), chosen->path);
        std::fprintf(stderr, "autorun: %s\n", message.c_str());
        LOG_WARNING(log(), message);
    }
    return fs::path(chosen->path);
}

bool holds_all(const fs::path& folder, const std::map<std::string, std::uintmax_t>& files) {
    for (const auto& [name, size] : files) {
        std::error_code error;
        if (fs::file_size(folder / name, error) != size || error) {
            return false;
        }
    }
    return true;
}

// The copy of the embedded resources: one folder per user and content, made once and reused by
// every later run, so that no run (killed, crashed or replaced through exec) leaves one behind.
// It is filled under a temporary name and then renamed, so a folder under the final name is whole.
fs::path materialise_resources() {
    const auto files = embedded_files();
    const std::optional<fs::path> root = user_resource_root();
    if (!root) {
        throw std::runtime_error("cannot create a private resource folder in " + fs::temp_directory_path().string());
    }
    const fs::path final_folder = *root / content_key(files);
    if (holds_all(final_folder / "resources", files)) {
        return final_folder;
    }
    std::error_code ignored;
    fs::remove_all(final_folder, ignored);  // left incomplete by something else
    std::string pattern = (*root / (final_folder.filename().string() + ".XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "cannot create the resource folder " + pattern);
    }
    const fs::path filling = pattern;
    try {
        copy_embedded(filling / "resources");
    } catch (...) {
        fs::remove_all(filling, ignored);
        throw;
    }
    if (::rename(filling.c_str(), final_folder.c_str()) != 0) {
        // Another run got there first; its copy is as good as ours.
        fs::remove_all(filling, ignored);
        if (!holds_all(final_folder / "resources", files)) {
            throw std::runtime_error("cannot set up the resource folder " + final_folder.string());
        }
    }
    return final_folder;
}

std::optional<std::string>& chosen_base() {
    static std::optional<std::string> chosen;
    return chosen;
}

}  // namespace

const std::string& resource_base_directory() {
    auto& chosen = chosen_base();
    if (!chosen) {
        if (QDir(EMBEDDED_ROOT).exists()) {
            chosen = materialise_resources().string();
            LOG_DEBUG(log(), fmt::format("resources materialised in {}", *chosen));
            // The support library looks up packaged data files (sounds) without Qt.
            modules::utils::set_packaged_data_dir(*chosen);
        } else {
            // A program that carries no resources finds them in the working directory it was started in.
            chosen = fs::current_path().string();
        }
    }
    return *chosen;
}

void set_resource_base_directory(const std::string& directory) {
    chosen_base() = directory;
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
