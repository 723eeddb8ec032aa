// SPDX-License-Identifier: MIT
// Drives a device with the npm package `onvif` for the tests: one JSON
// request a line on stdin ({"id", "method", "options"}), one JSON answer a
// line on stdout ({"id", "error", "result"}). "connect" makes the camera
// object from its options; every other method is the camera's own.
'use strict';

const readline = require('readline');
const { Cam } = require('onvif');

let cam = null;

// One call at a time, in the order asked.
const queue = [];
let busy = false;

function reply(id, error, result) {
    process.stdout.write(JSON.stringify({ id, error: error ? String(error.message || error) : null,
        result: result === undefined ? null : result }) + '\n');
    busy = false;
    next();
}

function next() {
    if (busy || queue.length === 0)
        return;
    busy = true;
    run(JSON.parse(queue.shift()));
}

readline.createInterface({ input: process.stdin }).on('line', (line) => {
    queue.push(line);
    next();
});

function run({ id, method, options }) {
    if (method === 'connect') {
        cam = new Cam(Object.assign({ autoconnect: false, timeout: 20000 }, options));
        cam.on('warning', () => {});
        cam.connect((error) => reply(id, error, error ? null : {
            profiles: cam.profiles.map((p) => ({ token: p.$.token, name: p.name })),
            uri: Object.fromEntries(Object.entries(cam.uri || {}).map(([k, v]) => [k, v.href])),
            media2: cam.media2Support === true,
            videoSources: Array.isArray(cam.videoSources) ? cam.videoSources.length : cam.videoSources ? 1 : 0,
        }));
        return;
    }
    const call = cam[method].bind(cam);
    const done = (error, result) => reply(id, error, result);
    try {
        if (options === undefined)
            call(done);
        else
            call(options, done);
    } catch (error) {
        reply(id, error);
    }
}
