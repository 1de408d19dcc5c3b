// The frame: chrome, KPI strip, incident log, connection bar, sounds,
// keyboard and the video wall.

function onSnap() {
  primed = true;
  render();
}

function renderChrome() {}
function renderKpi() {}
function renderLog() {}
function renderConn() {}

// The 1-second timer.
function tick() {}
