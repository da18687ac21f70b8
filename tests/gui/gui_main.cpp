// The window's test program: each registered test class in turn, as one QtTest run each. Named
// test functions run in the class that has them; the other arguments go to every run.
#include "gui_support.hpp"

#include <QApplication>

#include <set>

namespace vtx::gui::gui_test {

std::vector<std::pair<const char*, GuiCaseFactory>>& GuiCases() {
    static std::vector<std::pair<const char*, GuiCaseFactory>> cases;
    return cases;
}

void GuiCase::Begin(const char* name) {
    dir_ = test::MakeTempDir(std::string("vtx-gui-") + name);
    qputenv("XDG_STATE_HOME", QByteArray::fromStdString((dir_ / "state").string()));
    qputenv("VTXFLASH_SYSTEM_STATE_DIR", QByteArray::fromStdString((dir_ / "system").string()));
}

void GuiCase::End() {
    std::filesystem::remove_all(dir_);
}

std::string GuiCase::Image(const std::string& version, uint32_t size) const {
    const auto path = (dir_ / ("image-" + version + "-" + std::to_string(size) + ".bin")).string();
    WriteFile(path, emu::MakeFirmwareImage(VersionBytesOf(version), size));
    return path;
}

size_t GuiCase::Backups() const {
    std::error_code error;
    return static_cast<size_t>(
        std::distance(std::filesystem::directory_iterator(dir_ / "state/vtxflash/backups", error),
                      std::filesystem::directory_iterator{}));
}

} // namespace vtx::gui::gui_test

namespace {

bool HasTestFunction(const QObject& object, const char* name) {
    return object.metaObject()->indexOfMethod((std::string(name) + "()").c_str()) >= 0;
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setAttribute(Qt::AA_Use96Dpi, true);
    using vtx::gui::gui_test::GuiCases;
    std::vector<std::unique_ptr<QObject>> cases;
    for (const auto& [name, make] : GuiCases()) {
        cases.push_back(make());
    }
    // An argument that names a test function of some class is that class's; any other is an
    // option of every run.
    std::vector<char*> options{argv[0]};
    std::set<std::string> named;
    for (int i = 1; i < argc; ++i) {
        const bool function =
            std::ranges::any_of(cases, [&](const auto& c) { return HasTestFunction(*c, argv[i]); });
        if (function) {
            named.insert(argv[i]);
        } else {
            options.push_back(argv[i]);
        }
    }
    int failed = 0;
    for (const auto& c : cases) {
        std::vector<char*> arguments = options;
        for (int i = 1; i < argc; ++i) {
            if (named.contains(argv[i]) && HasTestFunction(*c, argv[i])) {
                arguments.push_back(argv[i]);
            }
        }
        if (!named.empty() && arguments.size() == options.size()) {
            continue; // none of the named functions is this class's
        }
        failed += QTest::qExec(c.get(), static_cast<int>(arguments.size()), arguments.data());
    }
    return failed == 0 ? 0 : 1;
}
