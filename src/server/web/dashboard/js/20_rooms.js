// The room views: grid and cards, telemetry panel, focus view, listening.

function renderGrid() {}
function renderInspector() {}
function renderFocus() {}

function selectRoom(id) {
  sel = id;
  save('sel', id);
  render();
}

function openFocus(id) {
  focusId = id;
}

function closeFocus() {
  focusId = null;
}
