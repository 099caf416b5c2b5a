/*
 * Puts a Qt status bar behind TStatusBar, whose panels come from form data as a collection of
 * width and text items. Each change to the panels or to the size grip rebuilds every panel label
 * from the two stored lists.
 */
#include "vcl/ComCtrls.h"

#include <QLabel>
#include <QStatusBar>

#include "rtl/CodePage.h"
#include "rtl/SysUtils.h"
#include "vcl/FormReader.h"
#include "vcl/QtBridge.h"

TStatusBar::TStatusBar(TComponent* owner) : TWinControl(owner, new QStatusBar) {
    auto* bar = static_cast<QStatusBar*>(Widget());
    bar->setFocusPolicy(Qt::NoFocus);
    bar->setSizeGripEnabled(true);
    // It is nineteen pixels high and bottom-aligned, so the parent's alignment pass stretches it
    // across the full width.
    SetBounds(0, 0, 0, 19);
    SetAlign(alBottom);
}

UnicodeString TStatusBar::PanelText(int index) const {
    // at() throws std::out_of_range for any index outside 0 to PanelCount() - 1.
    return m_panelTexts.at(static_cast<std::size_t>(index));
}

void TStatusBar::Rebuild() {
    auto* bar = static_cast<QStatusBar*>(Widget());
    // Only direct QLabel children are removed, which are the labels a previous rebuild added.
    for (QLabel* old : bar->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly)) {
        bar->removeWidget(old);
        delete old;
    }
    for (std::size_t i = 0; i < m_panelWidths.size(); ++i) {
        auto* panel = new QLabel(ToQString(m_panelTexts[i]));
        // Panels are named Panel0, Panel1 and so on, by position.
        panel->setObjectName(QStringLiteral("Panel%1").arg(i));
        panel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        panel->setFixedWidth(m_panelWidths[i]);
        bar->addWidget(panel);
    }
    bar->setSizeGripEnabled(m_sizeGrip);
}

bool TStatusBar::SetProperty(const std::string& name, const TDfmValue& v) {
    if (name == "Panels") {
        if (v.kind != TDfmValue::Collection)
            throw EParserError(u"a collection expected");
        // Both lists are cleared and refilled together, so they keep the same length.
        m_panelWidths.clear();
        m_panelTexts.clear();
        for (const auto& item : v.items) {
            // A panel without a Width item is 50 pixels wide, and any item name other than Width
            // and Text is rejected.
            int width = 50;
            UnicodeString text;
            for (const TDfmProperty& p : item) {
                if (p.name == "Width")
                    width = static_cast<int>(p.value.AsInteger());
                else if (p.name == "Text")
                    text = p.value.AsString();
                else
                    throw EParserError(Utf8ToUtf16("a status panel has no property \"" + p.name + "\""));
            }
            m_panelWidths.push_back(width);
            m_panelTexts.push_back(text);
        }
        Rebuild();
    } else if (name == "SizeGrip") {
        m_sizeGrip = v.AsBoolean();
        Rebuild();
    } else if (name == "SimplePanel") {
        if (v.AsBoolean())
            throw EParserError(u"single-panel mode is not supported");
    } else {
        return TWinControl::SetProperty(name, v);
    }
    return true;
}
