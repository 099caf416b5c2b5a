/*
 * A panel control with an inner and an outer bevel, which its painting widget reads directly as a
 * friend. By default only the outer bevel is raised.
 */
#pragma once

#include "vcl/Controls.h"

enum TBevelCut { bvNone, bvLowered, bvRaised, bvSpace };

class TPanel : public TWinControl {
public:
    explicit TPanel(TComponent* owner);
    TBevelCut BevelInner() const { return m_bevelInner; }
    TBevelCut BevelOuter() const { return m_bevelOuter; }
    bool SetProperty(const std::string& name, const TDfmValue& value) override;

private:
    friend class TPanelWidget;
    TBevelCut m_bevelInner = bvNone;
    TBevelCut m_bevelOuter = bvRaised;
};
