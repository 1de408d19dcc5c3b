// Start of the page, once every area's functions exist.
setInterval(tick, 1000);
connect();
setTimeout(firstRunCheck, 1800);
