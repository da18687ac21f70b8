#!/usr/bin/python3
"""Fills a Qt Linguist template with a pseudo-translation: every text becomes itself between
brackets that no source text holds, so a test can tell a translated text from one that never went
through tr().

Usage: pseudo_translate.py TEMPLATE.ts OUT.ts
"""
import sys
import xml.etree.ElementTree as ET

OPEN, CLOSE = "\u27e6", "\u27e7"


def main(template, out):
    tree = ET.parse(template)
    root = tree.getroot()
    # English has two plural forms; lrelease reads the language to know how many there are.
    root.set("language", "en")
    for message in root.iter("message"):
        source = message.findtext("source") or ""
        translation = message.find("translation")
        if translation is None:
            translation = ET.SubElement(message, "translation")
        translation.attrib.pop("type", None)
        for child in list(translation):
            translation.remove(child)
        pseudo = OPEN + source + CLOSE
        if message.get("numerus") == "yes":
            translation.text = None
            for _ in range(2):
                ET.SubElement(translation, "numerusform").text = pseudo
        else:
            translation.text = pseudo
    tree.write(out, encoding="utf-8", xml_declaration=True)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
