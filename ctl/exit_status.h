#pragma once

// kv37ctl's exit statuses. They are part of its interface: --help lists
// them from here; the manual page is written by hand, and tst_ctl_options
// checks that it names each of them.
enum CtlExit : int {
    ExitDone = 0,
    ExitUsage = 1,      // bad usage or a bad value; nothing was sent. Also: watch's record cannot be written
    ExitPort = 2,       // the port cannot be opened (the default one also when in doubt), or went away
    ExitNoReply = 3,
    ExitException = 4,  // the module answered with an exception
    ExitBadReply = 5,   // wrong check bytes, or a reply that does not fit the request
    ExitMismatch = 6,   // a value read back differs from the one written
    ExitOutOfTolerance = 7,  // verify, calibrate: a channel outside the tolerance, or not measured
    ExitBroker = 8,     // watch --mqtt: readings not delivered (refused, denied, unreachable); they stay in the spool
    ExitStopped = 130,  // Ctrl-C or SIGTERM before the command was done (watch and scan end as they stand)
};

struct CtlExitRow {
    CtlExit status;
    const char *meaning;
};

inline constexpr CtlExitRow kCtlExitRows[] = {
    {ExitDone, "done"},
    {ExitUsage, "bad usage or bad value (nothing was sent); watch: the record cannot be written"},
    {ExitPort, "the port cannot be opened (no such device, permission denied, busy) or went away"},
    {ExitNoReply, "no reply"},
    {ExitException, "the module answered with an exception (for example \"illegal data address\")"},
    {ExitBadReply, "a reply failed its check bytes or does not fit the request"},
    {ExitMismatch, "a value read back differs from the one written"},
    {ExitOutOfTolerance, "verify, calibrate: a channel outside the tolerance (as left), or not measured"},
    {ExitBroker, "watch --mqtt: readings not delivered to the broker (refused, denied or unreachable); kept"},
    {ExitStopped, "stopped by Ctrl-C or SIGTERM before it was done (watch and scan: their status so far)"},
};
