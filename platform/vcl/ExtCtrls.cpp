/*
 * Paints a panel and reads its form-description properties. The panel's widget draws the bevels
 * and the caption straight from the TPanel fields, which it reaches as a friend. SetProperty
 * handles the bevels and the caption itself and asks for a repaint after each one; every other
 * property goes to TWinControl.
 */
#include "vcl/ExtCtrls.h"

#include <QFrame>
#include <QPainter>
#include <qdrawutil.h>

#include "vcl/FormReader.h"
#include "vcl/QtBridge.h"

class TPanelWidget : public QWidget {
public:
    TPanelWidget() { setFocusPolicy(Qt::NoFocus); }
    TPanel* panel = nullptr;

protected:
    void paintEvent(QPaintEvent*) override {
        if (!panel)
            return;
        QPainter p(this);
        QRect r = rect();
        // The outer bevel is drawn first. Every bevel other than bvNone insets the rectangle by
        // one pixel on each side, and bvSpace leaves that band blank. For example, on a 100x40
        // panel with a raised outer and a lowered inner bevel, the caption is centred in
        // (2,2)-(97,37).
        for (TBevelCut cut : {panel->m_bevelOuter, panel->m_bevelInner}) {
            if (cut == bvNone)
                continue;
            if (cut != bvSpace)
                qDrawShadeRect(&p, r, palette(), cut == bvLowered, 1, 0);
            r.adjust(1, 1, -1, -1);
        }
        if (!panel->Caption().empty()) {
            p.setPen(palette().color(QPalette::WindowText));
            p.drawText(r, Qt::AlignCenter, ToQString(panel->Caption()));
        }
    }
};

TPanel::TPanel(TComponent* owner) : TWinControl(owner, new TPanelWidget) {
    // The widget exists before the panel does, so it gets its back pointer only here; until then
    // paintEvent draws nothing.
    static_cast<TPanelWidget*>(Widget())->panel = this;
}

bool TPanel::SetProperty(const std::string& name, const TDfmValue& v) {
    if (name == "BevelInner" || name == "BevelOuter") {
        (name == "BevelInner" ? m_bevelInner : m_bevelOuter) = IdentValue<TBevelCut>(
            v, {{"bvNone", bvNone}, {"bvLowered", bvLowered}, {"bvRaised", bvRaised}, {"bvSpace", bvSpace}}, "bevel");
        Widget()->update();
    } else if (name == "Caption") {
        m_text = v.AsString();
        Widget()->update();
    } else {
        return TWinControl::SetProperty(name, v);
    }
    return true;
}
