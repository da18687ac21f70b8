// Loading the window's own and Qt's translations for a locale.
#include "gui/translations.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QLibraryInfo>

namespace vtx::gui {

Translations::Translations(const QLocale& locale, const QString& ownDirectory) {
    const struct {
        QString name;
        QString directory;
    } files[] = {
        // Qt's own first: a text the window translates itself wins over Qt's.
        {QStringLiteral("qtbase"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)},
        {QStringLiteral("vtxflash-gui"), ownDirectory},
    };
    for (const auto& file : files) {
        auto translator = std::make_unique<QTranslator>();
        if (translator->load(locale, file.name, QStringLiteral("_"), file.directory) &&
            QCoreApplication::installTranslator(translator.get())) {
            loaded_ << translator->filePath();
            installed_.push_back(std::move(translator));
        }
    }
}

Translations::~Translations() {
    for (const auto& translator : installed_) {
        QCoreApplication::removeTranslator(translator.get());
    }
}

QString Translations::InstalledDirectory() {
    return QDir(QCoreApplication::applicationDirPath())
        .absoluteFilePath(QStringLiteral("../share/vtxflash/translations"));
}

} // namespace vtx::gui
