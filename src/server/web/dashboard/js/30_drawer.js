// The drawer's event, room and rules tabs, and the operator actions outside
// it (mode, arming, reports, demonstration scenarios).

async function setMode(mode) {}
