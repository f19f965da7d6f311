#pragma once

#include "output/OutputKind.h"

#include <memory>
#include <optional>
#include <vector>

namespace ambrel {

struct RunDescription;

// One kind of output in a run's list and the output of that kind it has
// now: what it was made for tells whether it carries on as the run's
// description changes.
class OutputSlot {
public:
    virtual ~OutputSlot() = default;
    virtual QString id() const = 0;
    // Made, remade and ended only when the run is asked to (its settings set).
    virtual bool madeWhenAsked() const = 0;
    virtual bool wanted(const RunDescription& description, const RunPlace& place) const = 0;
    // Whether the output there now was made for what the description and place say.
    virtual bool carriesOn(const RunDescription& description, const RunPlace& place) const = 0;
    virtual std::unique_ptr<Output> make(const RunDescription& description, const RunPlace& place,
                                         const RecordServices& services) = 0;
    virtual int retireWaitMs() const = 0;

    std::unique_ptr<Output> output;
};

using OutputSlots = std::vector<std::unique_ptr<OutputSlot>>;

template <class Description, class Settings>
class OutputSlotOf : public OutputSlot {
public:
    OutputSlotOf(OutputKind<Settings> kind, Settings Description::*member)
        : m_kind(std::move(kind)), m_member(member)
    {
    }
    QString id() const override { return m_kind.id; }
    bool madeWhenAsked() const override { return m_kind.madeWhenAsked; }
    bool wanted(const RunDescription& d, const RunPlace& place) const override
    {
        return m_kind.wanted(place, settings(d));
    }
    bool carriesOn(const RunDescription& d, const RunPlace& place) const override
    {
        if (!output || !m_made)
            return false;
        if ((m_kind.followsFolder && m_made->place.folder != place.folder) ||
            (m_kind.followsMachine && m_made->place.machine != place.machine))
            return false;
        const Settings& now = settings(d);
        return m_kind.carriesOn ? m_kind.carriesOn(m_made->settings, now) : m_made->settings == now;
    }
    std::unique_ptr<Output> make(const RunDescription& d, const RunPlace& place,
                                 const RecordServices& services) override
    {
        m_made = Made{place, settings(d)};
        return m_kind.make(place, m_made->settings, services);
    }
    int retireWaitMs() const override { return m_kind.retireWaitMs; }

private:
    const Settings& settings(const RunDescription& d) const
    {
        return m_member ? static_cast<const Description&>(d).*m_member : m_none;
    }
    struct Made {
        RunPlace place;
        Settings settings;
    };
    OutputKind<Settings> m_kind;
    Settings Description::*m_member = nullptr;
    Settings m_none{};
    std::optional<Made> m_made;
};

// A kind in the list, with its part of the run's description.
template <class Description, class Settings>
std::unique_ptr<OutputSlot> outputSlot(OutputKind<Settings> kind, Settings Description::*member)
{
    return std::make_unique<OutputSlotOf<Description, Settings>>(std::move(kind), member);
}
// A kind with no settings of its own.
template <class Description = RunDescription>
std::unique_ptr<OutputSlot> outputSlot(OutputKind<NoSettings> kind)
{
    return std::make_unique<OutputSlotOf<Description, NoSettings>>(std::move(kind), nullptr);
}

} // namespace ambrel
