#pragma once

// Ctrl-C (SIGTERM on Unix; Ctrl-Break and closing the console on Windows)
// as a wish to stop after the current step, so that a long run ends with its
// output complete. Installed for its lifetime.
class StopSignal
{
public:
    StopSignal();
    ~StopSignal();
    StopSignal(const StopSignal &) = delete;
    StopSignal &operator=(const StopSignal &) = delete;

    bool requested() const;
    // Waits ms, or less when a stop is asked for.
    void sleep(int ms) const;
};
