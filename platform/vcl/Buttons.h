#pragma once

#include "vcl/Controls.h"

class TSpeedButton : public TControl {
public:
    explicit TSpeedButton(TComponent* owner);
    // The glyph's bitmap file; the colour of its bottom-left pixel is transparent.
    const std::string& GlyphData() const { return m_glyph; }
    bool SetProperty(const std::string& name, const TDfmValue& value) override;

private:
    std::string m_glyph;
};
