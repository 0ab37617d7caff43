// What the post-processing of one fetched block found, for the job that fetched it: the job decides
// on that verdict whether to fetch the block again. The action that unpacks the block holds it and
// tells it once; an action that ends (or is dropped) without telling tells "failed". The verdict is
// waited for (Wait), or handed on to what decides on it (a Decided function, called once on the
// thread that tells it, or when a verdict never told goes, with Pending).
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

class BlockVerdict {
public:
    enum class Outcome { Pending, Handled, Damaged, Failed };
    using Decided = std::function<void(Outcome outcome, const std::string& damage)>;

    BlockVerdict() = default;
    explicit BlockVerdict(Decided decided) : m_decided(std::move(decided)) {}
    // A verdict never told goes to its Decided function as Pending (its block was dropped).
    ~BlockVerdict();
    BlockVerdict(const BlockVerdict&) = delete;
    BlockVerdict& operator=(const BlockVerdict&) = delete;

    // The block was delivered whole: every item placed, stored, or left out by a rule and named.
    // Only the first verdict counts.
    void TellHandled();
    // The block was not delivered whole, for a reason another fetch does not mend (the action
    // reported that itself): it is not reported complete.
    void TellFailed();
    // The block arrived damaged (`damage` names the item and its image): another fetch may mend it.
    void TellDamaged(const std::string& damage);
    // Waits until the verdict is told or `stop` holds (asked between short waits); Pending then.
    Outcome Wait(const std::function<bool()>& stop);
    std::string Damage() const;

private:
    void Tell(Outcome outcome, const std::string& damage);

    mutable std::mutex m_lock;
    std::condition_variable m_told;
    Outcome m_outcome = Outcome::Pending;
    std::string m_damage;
    Decided m_decided;
};
