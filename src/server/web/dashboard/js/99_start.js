// Start of the page, once every area's functions exist.
startBeat();
connect();
setTimeout(firstRunCheck, 1800);
