// The window's translations: its own and Qt's, for a locale.
#pragma once

#include <QLocale>
#include <QString>
#include <QStringList>
#include <QTranslator>

#include <memory>
#include <vector>

namespace vtx::gui {

// The translators of one locale, installed in the application while this lives.
class Translations {
  public:
    // Loads and installs, for locale, the window's own translation (vtxflash-gui_LANG.qm in
    // ownDirectory) and Qt's own (qtbase_LANG.qm in Qt's translations directory), each where it
    // exists: a language without a file stays in English, and nothing fails.
    Translations(const QLocale& locale, const QString& ownDirectory);
    ~Translations();
    Translations(const Translations&) = delete;
    Translations& operator=(const Translations&) = delete;

    // The files loaded, for the log.
    [[nodiscard]] const QStringList& Loaded() const { return loaded_; }

    // Where the installed window keeps its translations: share/vtxflash/translations beside
    // its binary's bin directory.
    [[nodiscard]] static QString InstalledDirectory();

  private:
    std::vector<std::unique_ptr<QTranslator>> installed_;
    QStringList loaded_;
};

} // namespace vtx::gui
