// The drawer's discovery, agents and system tabs, and the first-run scan.

function firstRunCheck() {}
function loadNetinfo() {}
