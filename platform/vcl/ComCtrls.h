/*
 * A bottom-aligned status bar whose panels, each a width and a text, come from form data. The two
 * vectors stay parallel, so index i in each describes panel i.
 */
#pragma once

#include <vector>

#include "vcl/Controls.h"

class TStatusBar : public TWinControl {
public:
    explicit TStatusBar(TComponent* owner);
    int PanelCount() const { return static_cast<int>(m_panelWidths.size()); }
    int PanelWidth(int index) const { return m_panelWidths.at(static_cast<std::size_t>(index)); }
    UnicodeString PanelText(int index) const;
    bool SizeGrip() const { return m_sizeGrip; }
    bool SetProperty(const std::string& name, const TDfmValue& value) override;

private:
    void Rebuild();
    std::vector<int> m_panelWidths;
    std::vector<UnicodeString> m_panelTexts;
    bool m_sizeGrip = true;
};
