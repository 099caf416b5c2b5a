// Controls that take their font and their hint setting from their parent follow the parent's
// later changes too, down every level, while a control with a font of its own keeps it.
#include <gtest/gtest.h>

#include <QColor>
#include <QPalette>
#include <QWidget>

#include "vcl/ExtCtrls.h"
#include "vcl/QtBridge.h"
#include "vcl/StdCtrls.h"

namespace {

QColor TextColour(TControl* control) {
    return control->Widget()->palette().color(QPalette::WindowText);
}

TEST(ControlsTest, ChildrenFollowTheirParentsLaterFontAndHintChanges) {
    TPanel outer(nullptr);
    auto* inner = new TPanel(&outer);
    inner->SetParent(&outer);
    auto* inheriting = new TLabel(&outer);
    inheriting->SetParent(inner);
    auto* own = new TLabel(&outer);
    own->SetParent(inner);
    own->Font()->SetName(u"Courier New");
    own->Font()->SetColor(clNavy);

    outer.Font()->SetName(u"Tahoma");
    outer.Font()->SetColor(clBlue);
    EXPECT_EQ(inheriting->Font()->Name(), u"Tahoma");
    EXPECT_EQ(inheriting->Widget()->font().family(), QString("Tahoma"));
    EXPECT_EQ(TextColour(inheriting), ToQColor(clBlue));
    EXPECT_EQ(own->Font()->Name(), u"Courier New");
    EXPECT_EQ(TextColour(own), ToQColor(clNavy));

    inheriting->SetHint(u"tip");
    inheriting->SetParentShowHint(true);
    own->SetHint(u"own tip");
    own->SetShowHint(false);
    outer.SetShowHint(true);
    EXPECT_EQ(inheriting->Widget()->toolTip(), QString("tip"));
    EXPECT_EQ(own->Widget()->toolTip(), QString());
    outer.SetShowHint(false);
    EXPECT_EQ(inheriting->Widget()->toolTip(), QString());
}

} // namespace
