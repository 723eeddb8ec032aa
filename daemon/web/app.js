// SPDX-License-Identifier: MIT
// The control panel: one WebSocket to kirvaned, speaking its JSON-lines
// protocol, one message per frame. Everything the page shows comes from the
// watch stream and the answers; nothing moves the head without the lease.
'use strict';

(function () {
  const WATCH_RATE_HZ = 50;
  const PAGE_NAME = 'web panel';  // how the daemon shows this page to others
  const LEASE_TTL_S = 5;        // while the page holds the lease between moves
  const HOLD_LEASE_TTL_S = 0.6; // while an arrow is held: a frozen tab stops soon
  const HOLD_RENEW_MS = 150;
  // A lease means "this page is steering now": an action takes it at the
  // lowest priority (it never takes the head from anyone) and lets it go
  // this long after the last action; Take control keeps it until released
  // or a minute without one.
  const ACTION_PRIORITY = 0;
  const ACTION_LINGER_MS = 3000;
  const CONTROL_IDLE_MS = 60000;
  const REQUEST_TIMEOUT_MS = 5000;
  const PLOT_SECONDS = 60;
  const RECONNECT_MIN_MS = 250;
  const RECONNECT_MAX_MS = 4000;
  const LEASE_LOOK_MS = 1000;   // only a daemon without lease events is asked
  const PRESETS_LOOK_MS = 5000; // other clients save presets too

  const $ = (id) => document.getElementById(id);
  const ui = {
    connection: $('connection'), notice: $('notice'), halt: $('halt'),
    unitChoice: document.querySelector('.unit-choice'), unit: $('unit'),
    pan: $('pan'), tilt: $('tilt'), target: $('target'), motion: $('motion'),
    field: $('field'), preview: $('preview'),
    gotoForm: $('goto'), gotoPan: $('goto-pan'), gotoTilt: $('goto-tilt'),
    speed: $('speed'), speedValue: $('speed-value'),
    plot: $('plot'),
    presetForm: $('preset-form'), presetName: $('preset-name'),
    presetList: $('preset-list'),
    lease: $('lease'), leaseTake: $('lease-take'),
    leaseRelease: $('lease-release'), priority: $('priority'),
    banner: $('control-banner'), bannerText: $('control-banner-text'),
    bannerRelease: $('control-banner-release'),
    tokenForm: $('token-form'), token: $('token'),
    mode: $('mode'), panRange: $('pan-range'), tiltRange: $('tilt-range'),
    speeds: $('speeds'), resolution: $('resolution'), dropped: $('dropped'),
  };

  const state = {
    ws: null,
    open: false,
    attempts: 0,
    reconnectTimer: null,
    nextId: 1,
    pending: new Map(),
    token: tokenFromFragment(),
    unit: null,
    units: [],
    calibration: null,   // degrees: {pan: {min, max, speedMin, speedMax, res}}
    position: null,      // degrees: {pan, tilt}
    target: null,
    moving: false,
    reached: null,
    mode: null,
    unplugged: false,
    lease: noLease(),
    leaseTimer: null,
    leaseLook: null,       // polling, for a daemon without lease events
    presetsLook: null,
    leaseTtl: LEASE_TTL_S,
    control: null,         // null, 'action' (let go soon) or 'kept'
    lastAction: 0,
    idleTimer: null,
    held: new Set(),
    holding: false,
    holdGeneration: 0,
    drag: null,
    presets: [],
  };

  // ---- numbers -----------------------------------------------------------

  function degrees(angle) {
    if (angle === null || angle === undefined) return null;
    if (typeof angle === 'number') return angle;
    if (typeof angle.deg === 'number') return angle.deg;
    if (typeof angle.rad === 'number') return angle.rad * 180 / Math.PI;
    return null;
  }

  function pairDegrees(pair) {
    if (!pair) return null;
    const pan = degrees(pair.pan);
    const tilt = degrees(pair.tilt);
    return pan === null || tilt === null ? null : { pan, tilt };
  }

  function fixed(value, digits) {
    return value === null || !isFinite(value) ? '–' : value.toFixed(digits);
  }

  function clamp(value, low, high) {
    return Math.min(high, Math.max(low, value));
  }

  // A number as the page shows it, never outside [low, high]: a limit
  // rounds inward, so any number the page shows is one the daemon accepts.
  function within(value, low, high, digits) {
    if (value === null || !isFinite(value)) return '–';
    const text = value.toFixed(digits);
    const scale = Math.pow(10, digits);
    if (high !== null && Number(text) > high) {
      return (Math.floor(high * scale) / scale).toFixed(digits);
    }
    if (low !== null && Number(text) < low) {
      return (Math.ceil(low * scale) / scale).toFixed(digits);
    }
    return text;
  }

  function angleText(value, axis, digits) {
    const range = state.calibration && state.calibration[axis];
    return range ? within(value, range.min, range.max, digits)
                 : fixed(value, digits);
  }

  function pairText(pair, digits) {
    return angleText(pair.pan, 'pan', digits) + '°, ' +
           angleText(pair.tilt, 'tilt', digits) + '°';
  }

  // The token never comes from storage or the server: only the fragment
  // (#token=...) or the field, so no other page can hand it over. Read by
  // hand: URLSearchParams would turn a base64 token's "+" into a space.
  function tokenFromFragment() {
    for (const entry of location.hash.replace(/^#/, '').split('&')) {
      if (!entry.startsWith('token=')) continue;
      const raw = entry.slice('token='.length);
      try {
        return decodeURIComponent(raw);
      } catch (error) {
        return raw;  // a lone "%": the token as typed
      }
    }
    return '';
  }

  function noLease() {
    return { mine: false, holder: null, priority: null, scope: null,
             known: false };
  }

  // ---- connection --------------------------------------------------------

  function setConnection(kind, text) {
    ui.connection.dataset.state = kind;
    ui.connection.textContent = text;
    ui.connection.title = text;  // all of it, where the bar cuts it short
    document.body.dataset.connection = kind;
    updateControls();
  }

  function socketUrl() {
    const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
    return scheme + '//' + location.host + '/ws';
  }

  function connect() {
    clearTimeout(state.reconnectTimer);
    state.reconnectTimer = null;
    let ws;
    try {
      ws = new WebSocket(socketUrl());
    } catch (error) {
      scheduleReconnect();
      return;
    }
    state.ws = ws;
    ws.onopen = () => {
      state.open = true;
      state.attempts = 0;
    };
    ws.onmessage = (event) => {
      // A frame may carry several lines.
      for (const line of String(event.data).split('\n')) {
        if (!line.trim()) continue;
        let message;
        try {
          message = JSON.parse(line);
        } catch (error) {
          continue;
        }
        handle(message);
      }
    };
    ws.onclose = () => {
      if (state.ws !== ws) return;
      state.ws = null;
      state.open = false;
      for (const waiter of state.pending.values()) {
        clearTimeout(waiter.timer);
        waiter.reject({ code: 'closed', message: 'connection lost' });
      }
      state.pending.clear();
      state.held.clear();
      state.holding = false;
      showHeld();
      forgetLease();
      // What the page shows now is the past: dim it, and drop notices
      // about a state it can no longer see.
      setStale(true);
      clearNotice();
      scheduleReconnect();
    };
    ws.onerror = () => {};  // onclose follows and reconnects
  }

  function scheduleReconnect() {
    setConnection('reconnecting', 'reconnecting…');
    const delay = Math.min(RECONNECT_MAX_MS,
                           RECONNECT_MIN_MS * Math.pow(2, state.attempts));
    state.attempts += 1;
    state.reconnectTimer = setTimeout(connect, delay);
  }

  function send(message) {
    if (!state.ws || state.ws.readyState !== WebSocket.OPEN) return false;
    if (state.unit && message.unit === undefined) message.unit = state.unit;
    state.ws.send(JSON.stringify(message));
    return true;
  }

  // Sends a request and resolves with its answer, or rejects with the
  // daemon's error object (or one of ours, in the same shape).
  function request(message) {
    return new Promise((resolve, reject) => {
      const id = state.nextId++;
      message.id = id;
      if (!send(message)) {
        reject({ code: 'closed', message: 'not connected to the daemon' });
        return;
      }
      const timer = setTimeout(() => {
        state.pending.delete(id);
        reject({ code: 'timed_out', message: 'no answer from the daemon' });
      }, REQUEST_TIMEOUT_MS);
      state.pending.set(id, { resolve, reject, timer });
    });
  }

  function handle(message) {
    if (message.id !== undefined && state.pending.has(message.id)) {
      const waiter = state.pending.get(message.id);
      state.pending.delete(message.id);
      clearTimeout(waiter.timer);
      if (message.type === 'error') waiter.reject(message);
      else waiter.resolve(message);
      // Lease answers also update the display below.
      if (message.type !== 'lease') return;
    }
    switch (message.type) {
      case 'version': greeted(message); break;
      case 'position': watched(message); break;
      case 'lease': leaseChanged(message); break;
      case 'unit': unitEvent(message); break;
      case 'presets': presetsChanged(message); break;
      case 'hello': break;
      case 'error': showNotice(describeError(message)); break;
      default: break;
    }
  }

  // The units a greeting or an auth answer describes (a daemon that wants
  // its token names them only once it has it).
  function takeUnits(units) {
    state.units = units.map((unit) => unit.name);
    if (!state.unit || !state.units.includes(state.unit)) {
      state.unit = state.units[0] || null;
    }
    showUnits();
    return units.find((unit) => unit.name === state.unit) || {};
  }

  async function greeted(greeting) {
    let described = takeUnits(greeting.units || []);
    if (greeting.auth === 'required' && !state.token) {
      needToken('token needed', 'The daemon needs its token: type it under Control.');
      ui.token.focus();
      return;
    }
    try {
      if (greeting.auth === 'required') {
        try {
          const granted = await request({ cmd: 'auth', token: state.token });
          if (granted.units) described = takeUnits(granted.units);
        } catch (error) {
          if (error.code !== 'unauthorized') throw error;
          needToken('wrong token', 'The daemon refused this token (wrong ' +
                    'token): type the right one under Control.');
          return;
        }
      }
      // A daemon that does not know names answers with an error: unnamed.
      await request({ cmd: 'hello', name: PAGE_NAME }).catch(() => {});
      const info = await request({ cmd: 'info' });
      calibrated(info);
      await request({ cmd: 'watch', rate: WATCH_RATE_HZ });
      setConnection('connected', 'connected');
      askLease();
      lookAtPresets();
    } catch (error) {
      if (error.code === 'disconnected') {
        unplugged(described.reason || error.message);
        // Watch anyway: the daemon says when the unit is back.
        request({ cmd: 'watch', rate: WATCH_RATE_HZ }).catch(() => {});
        askLease();
      } else if (error.code === 'unauthorized') {
        needToken('token needed', 'The daemon needs its token: type it under Control.');
      } else if (error.code !== 'closed') {
        showNotice(describeError(error));
      }
    }
  }

  function needToken(badge, text) {
    setConnection('unauthorized', badge);
    showNotice(text, 'auth');
  }

  // The daemon's reason names the device and what to do about it.
  function unplugged(reason) {
    state.unplugged = true;
    setStale(true);
    setConnection('unplugged', reason ? 'unit unavailable: ' + reason
                                      : 'unit unavailable');
    if (reason) showNotice('The unit is unavailable: ' + reason, 'unit');
  }

  function unitEvent(message) {
    if (message.unit && state.unit && message.unit !== state.unit) return;
    const gone = message.state === 'disconnected' ||
                 message.state === 'unplugged';
    if (gone) {
      stopHold('automatic');
      unplugged(message.reason || message.message);
    } else {
      state.unplugged = false;
      clearNotice('unit');
      setConnection('connected', 'connected');
      request({ cmd: 'info' }).then(calibrated).catch(() => {});
    }
  }

  function setStale(stale) {
    document.body.dataset.stale = String(stale);
  }

  // ---- calibration and the stream ---------------------------------------

  function axisCalibration(axis) {
    return {
      min: degrees(axis.position_min),
      max: degrees(axis.position_max),
      speedMin: degrees(axis.speed_min),
      speedMax: degrees(axis.speed_max),
      res: degrees(axis.resolution),
    };
  }

  function calibrated(info) {
    state.calibration = {
      pan: axisCalibration(info.pan), tilt: axisCalibration(info.tilt),
    };
    if (info.mode !== undefined) showMode(info.mode);
    const c = state.calibration;
    for (const [axis, shown] of [['pan', ui.panRange],
                                 ['tilt', ui.tiltRange]]) {
      shown.textContent = angleText(c[axis].min, axis, 2) + '° … ' +
                          angleText(c[axis].max, axis, 2) + '°';
    }
    const slowest = Math.max(c.pan.speedMin, c.tilt.speedMin);
    const fastest = Math.min(c.pan.speedMax, c.tilt.speedMax);
    ui.speeds.textContent = within(slowest, slowest, fastest, 1) + ' … ' +
                            within(fastest, slowest, fastest, 1) + ' °/s';
    ui.resolution.textContent = fixed(c.pan.res * 3600, 1) + '″ pan, ' +
                                fixed(c.tilt.res * 3600, 1) + '″ tilt per step';
    const low = Math.ceil(Math.max(c.pan.speedMin, c.tilt.speedMin));
    const high = Math.floor(Math.min(c.pan.speedMax, c.tilt.speedMax));
    if (high > low) {
      const wasDefault = !ui.speed.dataset.touched;
      ui.speed.min = String(low);
      ui.speed.max = String(high);
      if (wasDefault) ui.speed.value = String(Math.round(low + (high - low) / 4));
      showSpeed();
    }
    ui.gotoPan.min = String(c.pan.min);
    ui.gotoPan.max = String(c.pan.max);
    ui.gotoTilt.min = String(c.tilt.min);
    ui.gotoTilt.max = String(c.tilt.max);
    drawFieldFrame();
    drawMarkers();
  }

  function showMode(mode) {
    state.mode = mode;
    ui.mode.textContent = mode === 'v' ? 'velocity' :
                          mode === 'i' ? 'position' : '–';
  }

  function watched(message) {
    if (message.unit && state.unit && message.unit !== state.unit) return;
    const position = pairDegrees(message.position);
    if (!position) return;
    state.position = position;
    if (message.target !== undefined) state.target = pairDegrees(message.target);
    if (message.moving !== undefined) state.moving = !!message.moving;
    if (message.reached !== undefined) state.reached = message.reached;
    if (message.mode !== undefined) showMode(message.mode);
    if (typeof message.dropped === 'number') {
      ui.dropped.textContent = String(message.dropped);
    }
    if (state.unplugged) {
      state.unplugged = false;
      clearNotice('unit');
      setConnection('connected', 'connected');
    }
    setStale(false);
    // A move this page steers lasts until the head is still.
    if (state.moving && state.lease.mine && state.control) acted();
    // Readouts at once (they are what a person and the tests read); the
    // drawing waits for the next frame.
    ui.pan.textContent = angleText(position.pan, 'pan', 2);
    ui.tilt.textContent = angleText(position.tilt, 'tilt', 2);
    ui.pan.dataset.deg = String(position.pan);
    ui.tilt.dataset.deg = String(position.tilt);
    showTarget();
    ui.motion.textContent = state.moving ? 'moving'
      : state.reached === false ? 'still, short of target' : 'still';
    ui.motion.dataset.moving = String(state.moving);
    recordSample(position, state.target);
    scheduleDraw();
  }

  // ---- the field ---------------------------------------------------------

  const SVG = 'http://www.w3.org/2000/svg';
  const field = { width: 0, height: 0, left: 40, right: 10, top: 10,
                  bottom: 24, frame: null, target: null, head: null,
                  preview: null };

  function svg(name, attributes, parent) {
    const element = document.createElementNS(SVG, name);
    for (const [key, value] of Object.entries(attributes || {})) {
      element.setAttribute(key, String(value));
    }
    if (parent) parent.appendChild(element);
    return element;
  }

  function plotArea() {
    return {
      x0: field.left, y0: field.top,
      w: Math.max(1, field.width - field.left - field.right),
      h: Math.max(1, field.height - field.top - field.bottom),
    };
  }

  function toField(pan, tilt) {
    const c = state.calibration;
    const a = plotArea();
    return {
      x: a.x0 + (pan - c.pan.min) / (c.pan.max - c.pan.min) * a.w,
      y: a.y0 + (c.tilt.max - tilt) / (c.tilt.max - c.tilt.min) * a.h,
    };
  }

  function fromField(clientX, clientY) {
    const c = state.calibration;
    const rect = ui.field.getBoundingClientRect();
    const a = plotArea();
    const u = clamp((clientX - rect.left - a.x0) / a.w, 0, 1);
    const v = clamp((clientY - rect.top - a.y0) / a.h, 0, 1);
    return {
      pan: c.pan.min + u * (c.pan.max - c.pan.min),
      tilt: c.tilt.max - v * (c.tilt.max - c.tilt.min),
    };
  }

  function gridStep(span) {
    for (const step of [5, 10, 15, 30, 45, 60, 90]) {
      if (span / step <= 8) return step;
    }
    return 90;
  }

  function drawFieldFrame() {
    const rect = ui.field.getBoundingClientRect();
    field.width = Math.round(rect.width);
    field.height = Math.round(rect.height);
    ui.field.setAttribute('viewBox', '0 0 ' + field.width + ' ' + field.height);
    ui.field.textContent = '';
    const a = plotArea();
    svg('rect', { x: a.x0, y: a.y0, width: a.w, height: a.h,
                  class: 'field-bg', 'data-test': 'field-range' }, ui.field);
    const c = state.calibration;
    if (c) {
      const grid = svg('g', { class: 'grid' }, ui.field);
      for (const axis of ['pan', 'tilt']) {
        const range = c[axis];
        const step = gridStep(range.max - range.min);
        for (let value = Math.ceil(range.min / step) * step;
             value <= range.max; value += step) {
          const p = axis === 'pan' ? toField(value, c.tilt.min)
                                   : toField(c.pan.min, value);
          const line = axis === 'pan'
            ? { x1: p.x, x2: p.x, y1: a.y0, y2: a.y0 + a.h }
            : { x1: a.x0, x2: a.x0 + a.w, y1: p.y, y2: p.y };
          svg('line', Object.assign(line, {
            class: value === 0 ? 'axis-zero' : 'axis-line' }), grid);
          const label = svg('text', axis === 'pan'
            ? { x: p.x, y: a.y0 + a.h + 16, 'text-anchor': 'middle' }
            : { x: a.x0 - 6, y: p.y + 4, 'text-anchor': 'end' }, grid);
          label.textContent = String(value) + '°';
        }
      }
    }
    field.presets = svg('g', { class: 'preset-marks' }, ui.field);
    drawPresetMarks();
    field.target = svg('g', { class: 'target', visibility: 'hidden' },
                       ui.field);
    svg('circle', { r: 11 }, field.target);
    svg('line', { x1: -16, x2: 16, y1: 0, y2: 0 }, field.target);
    svg('line', { x1: 0, x2: 0, y1: -16, y2: 16 }, field.target);
    field.preview = svg('circle', { r: 9, class: 'ghost',
                                    visibility: 'hidden' }, ui.field);
    field.head = svg('circle', { r: 8, class: 'head', visibility: 'hidden' },
                     ui.field);
  }

  function drawPresetMarks() {
    if (!field.presets) return;
    field.presets.textContent = '';
    if (!state.calibration) return;
    for (const preset of state.presets) {
      if (!preset.position) continue;
      const mark = svg('g', {}, field.presets);
      svg('rect', { x: -4, y: -4, width: 8, height: 8,
                    transform: 'rotate(45)' }, mark);
      svg('text', { x: 8, y: -6 }, mark).textContent = preset.name;
      place(mark, preset.position);
    }
  }

  function place(element, point) {
    if (!point || !state.calibration) {
      element.setAttribute('visibility', 'hidden');
      return;
    }
    const p = toField(point.pan, point.tilt);
    element.setAttribute('transform', 'translate(' + p.x.toFixed(1) + ' ' +
                         p.y.toFixed(1) + ')');
    element.setAttribute('visibility', 'visible');
  }

  function drawMarkers() {
    if (!field.head) return;
    place(field.head, state.position);
    place(field.target, state.target);
    place(field.preview, state.drag && state.drag.point);
  }

  let drawPending = false;
  function scheduleDraw() {
    if (drawPending) return;
    drawPending = true;
    requestAnimationFrame(() => {
      drawPending = false;
      drawMarkers();
      drawPlot();
    });
  }

  function showPreview(point) {
    if (point) {
      ui.preview.hidden = false;
      ui.preview.textContent = 'to ' + pairText(point, 2);
    } else {
      ui.preview.hidden = true;
    }
  }

  ui.field.addEventListener('pointerdown', (event) => {
    if (!state.calibration || !canMove() || event.button > 0) return;
    event.preventDefault();
    ui.field.setPointerCapture(event.pointerId);
    state.drag = { id: event.pointerId,
                   point: fromField(event.clientX, event.clientY) };
    showPreview(state.drag.point);
    drawMarkers();
  });
  ui.field.addEventListener('pointermove', (event) => {
    if (!state.drag || state.drag.id !== event.pointerId) return;
    state.drag.point = fromField(event.clientX, event.clientY);
    showPreview(state.drag.point);
    drawMarkers();
  });
  ui.field.addEventListener('pointerup', (event) => {
    if (!state.drag || state.drag.id !== event.pointerId) return;
    const point = fromField(event.clientX, event.clientY);
    cancelDrag();
    pointAt(point.pan, point.tilt);
  });
  ui.field.addEventListener('pointercancel', cancelDrag);
  ui.field.addEventListener('lostpointercapture', cancelDrag);

  function cancelDrag() {
    if (!state.drag) return;
    state.drag = null;
    showPreview(null);
    drawMarkers();
  }

  // ---- the plot ----------------------------------------------------------

  const samples = [[], [], [], [], []];  // time, pan, tilt, pan target, tilt target
  let plot = null;
  let lastPlotDraw = 0;

  function recordSample(position, target) {
    const now = Date.now() / 1000;
    samples[0].push(now);
    samples[1].push(position.pan);
    samples[2].push(position.tilt);
    samples[3].push(target ? target.pan : null);
    samples[4].push(target ? target.tilt : null);
    let old = 0;
    while (old < samples[0].length && samples[0][old] < now - PLOT_SECONDS) {
      old += 1;
    }
    if (old > 0) for (const series of samples) series.splice(0, old);
  }

  function makePlot() {
    if (typeof uPlot !== 'function') return;
    const width = Math.max(200, ui.plot.clientWidth);
    plot = new uPlot({
      width, height: 220,
      scales: {
        // Always the whole minute, so the picture does not stretch.
        x: { time: true,
             range: () => { const now = Date.now() / 1000;
                            return [now - PLOT_SECONDS, now]; } },
      },
      legend: { live: false },
      cursor: { show: false },
      series: [
        {},
        { label: 'pan', stroke: '#1f77b4', width: 2 },
        { label: 'tilt', stroke: '#d62728', width: 2 },
        { label: 'pan target', stroke: '#1f77b4', dash: [6, 4], width: 1 },
        { label: 'tilt target', stroke: '#d62728', dash: [6, 4], width: 1 },
      ],
      axes: [
        { values: (u, ticks) => ticks.map(
          (t) => Math.round(t - Date.now() / 1000) + ' s') },
        { values: (u, ticks) => ticks.map((t) => t + '°') },
      ],
    }, samples, ui.plot);
  }

  function drawPlot() {
    if (!plot) return;
    const now = performance.now();
    if (now - lastPlotDraw < 100) {
      // At most ten redraws a second; catch up on a later frame.
      setTimeout(scheduleDraw, 100);
      return;
    }
    lastPlotDraw = now;
    plot.setData(samples);
  }

  // ---- the lease ---------------------------------------------------------

  function holderLabel(holder) {
    return holder.label || holder.peer || 'client ' + holder.client;
  }

  function otherHolds() {
    return state.lease.known && !!state.lease.holder && !state.lease.mine;
  }

  // From a lease answer or event ("held": this client holds it), or an
  // error that names the holder.
  function leaseChanged(message) {
    if (message.unit && state.unit && message.unit !== state.unit) return;
    const holder = message.holder || null;
    const wasMine = state.lease.mine;
    state.lease = {
      known: true,
      mine: message.held === true,
      holder: holder ? holderLabel(holder) : null,
      priority: holder ? holder.priority : null,
      scope: holder ? holder.scope || 'lease' : null,
    };
    if (state.lease.mine && state.lease.scope === 'lease') {
      startLeaseTimer();
    } else {
      stopLeaseTimer();
    }
    if (!state.lease.mine) {
      state.control = null;
      clearTimeout(state.idleTimer);
      // The head is the new holder's now: no halt of ours may cut in.
      if (state.holding) stopHold('none');
    }
    if (!otherHolds()) clearNotice('held');
    if (message.event === 'expired') {
      showNotice('The lease ran out and the daemon halted the head.');
    } else if (wasMine && otherHolds()) {
      showNotice('The lease was taken over by ' + heldBy() +
                 ': this page is read-only now.', 'held');
    }
    showLease();
  }

  function heldBy() {
    return state.lease.holder + (state.lease.priority === null ? ''
      : ' at priority ' + state.lease.priority);
  }

  // What the page says when an action finds the head steered by another.
  function sayHeldElsewhere() {
    const above = state.lease.priority === null ? 'a higher priority'
      : 'a priority above ' + state.lease.priority;
    showNotice('The lease is held by ' + heldBy() + '. To steer from ' +
               'here, Take control at ' + above + '.', 'held');
  }

  function forgetLease() {
    stopLeaseTimer();
    clearTimeout(state.leaseLook);
    clearTimeout(state.presetsLook);
    clearTimeout(state.idleTimer);
    state.control = null;
    state.lease = noLease();
    showLease();
  }

  // Who holds the lease: asked once, then the daemon's "changed" events
  // tell. A daemon without them is asked now and then instead (a renew
  // from a client without the lease changes nothing and names the holder).
  function askLease() {
    request({ cmd: 'lease', op: 'status' }).catch((error) => {
      if (error.code === 'bad_request') lookAtLease();
    });
  }

  function lookAtLease() {
    clearTimeout(state.leaseLook);
    state.leaseLook = null;
    if (!state.open) return;
    if (!state.lease.mine) {
      request({ cmd: 'lease', op: 'renew' }).catch((error) => {
        if (error.code === 'lease_required') {
          leaseChanged({ type: 'lease', held: false,
                         holder: error.holder || null });
        }
      });
    }
    state.leaseLook = setTimeout(lookAtLease, LEASE_LOOK_MS);
  }

  function showLease() {
    const lease = state.lease;
    let text;
    let kind;
    if (!lease.known) {
      text = '–'; kind = 'unknown';
    } else if (lease.mine) {
      text = lease.scope === 'command' ? 'held by this page for one move'
        : state.control === 'kept'
          ? 'held by this page (priority ' + lease.priority + ')'
          : 'held by this page while it steers';
      kind = 'mine';
    } else if (lease.holder) {
      text = 'held by ' + lease.holder +
             (lease.priority === null ? '' : ' (priority ' + lease.priority + ')') +
             ': read-only';
      kind = 'other';
    } else {
      text = 'free'; kind = 'free';
    }
    ui.lease.textContent = text;
    ui.lease.dataset.state = kind;
    document.body.dataset.lease = kind;
    const kept = lease.mine && state.control === 'kept';
    ui.banner.hidden = !kept;
    if (kept) {
      ui.bannerText.textContent = 'You have control' +
        (state.units.length > 1 ? ' of ' + state.unit : '') +
        ' (priority ' + lease.priority + '): no script or other page ' +
        'moves the head until you release it, or a minute without an ' +
        'action.';
    }
    updateControls();
  }

  function pagePriority() {
    const value = parseInt(ui.priority.value, 10);
    return isFinite(value) ? value : 10;
  }

  function acquireLease(priority) {
    return request({ cmd: 'lease', op: 'acquire', priority,
                     ttl: state.leaseTtl }).catch((error) => {
      if (error.holder !== undefined) {
        leaseChanged({ type: 'lease', held: false, holder: error.holder });
      }
      throw error;
    });
  }

  // Resolves once this page holds a lease of its own for an action, taking
  // it if it is free; the page lets it go soon after the last action.
  async function leaseForAction() {
    if (state.lease.mine && state.lease.scope === 'lease') return;
    await acquireLease(ACTION_PRIORITY);
    if (!state.lease.mine) {
      throw { code: 'lease_held', message: 'the lease is held elsewhere' };
    }
    if (!state.control) state.control = 'action';
    acted();
  }

  // Every action the page takes on the head: the lease it holds lasts
  // from here.
  function acted() {
    state.lastAction = Date.now();
    if (!state.control) return;
    clearTimeout(state.idleTimer);
    const wait = state.control === 'kept' ? CONTROL_IDLE_MS : ACTION_LINGER_MS;
    state.idleTimer = setTimeout(idle, wait);
  }

  function idle() {
    if (!state.control || !state.lease.mine) return;
    if (state.holding) {
      acted();
      return;
    }
    if (state.control === 'kept') {
      showNotice('A minute without an action: this page let the lease go.');
    }
    letGo();
  }

  function letGo() {
    clearTimeout(state.idleTimer);
    state.control = null;
    if (state.lease.mine && state.lease.scope === 'lease') {
      request({ cmd: 'lease', op: 'release' }).catch(leaseRefused);
    }
    showLease();
  }

  function renewLease() {
    request({ cmd: 'lease', op: 'renew', ttl: state.leaseTtl })
      .catch((error) => {
        if (error.code !== 'closed') {
          state.lease.mine = false;
          state.control = null;
          stopLeaseTimer();
          showLease();
        }
      });
  }

  function startLeaseTimer() {
    const period = state.holding ? HOLD_RENEW_MS : LEASE_TTL_S * 1000 / 3;
    if (state.leaseTimer && state.leaseTimer.period === period) return;
    stopLeaseTimer();
    state.leaseTimer = { period, handle: setInterval(renewLease, period) };
  }

  function stopLeaseTimer() {
    if (state.leaseTimer) clearInterval(state.leaseTimer.handle);
    state.leaseTimer = null;
  }

  function setLeaseTtl(ttl) {
    if (state.leaseTtl === ttl) return;
    state.leaseTtl = ttl;
    if (state.lease.mine && state.lease.scope === 'lease') {
      renewLease();
      startLeaseTimer();
    }
  }

  // A refusal: who holds the lease now, and the daemon's words.
  function leaseRefused(error) {
    if (error.holder !== undefined) {
      leaseChanged({ type: 'lease', held: false, holder: error.holder });
    }
    if (error.code === 'closed') return;
    showNotice(describeError(error), error.holder ? 'held' : undefined);
  }

  ui.leaseTake.addEventListener('click', async () => {
    try {
      await acquireLease(pagePriority());
    } catch (error) {
      leaseRefused(error);
      return;
    }
    if (!state.lease.mine) return;
    state.control = 'kept';
    acted();
    showLease();
  });
  for (const button of [ui.leaseRelease, ui.bannerRelease]) {
    button.addEventListener('click', () => {
      stopHold('automatic');
      letGo();
    });
  }

  // ---- moving ------------------------------------------------------------

  function canMove() {
    return state.open && !state.unplugged && state.calibration !== null &&
           !otherHolds();
  }

  // Sends a command that moves the head. The daemon lends a free lease for
  // that one command; one that cannot gets the page's own short lease.
  async function steer(message) {
    acted();
    try {
      return await request(Object.assign({}, message));
    } catch (error) {
      if (error.code !== 'lease_required') throw error;
    }
    await leaseForAction();
    return request(message);
  }

  async function pointAt(pan, tilt) {
    try {
      await steer({ cmd: 'point', pan, tilt, units: 'deg' });
    } catch (error) {
      leaseRefused(error);
    }
  }

  function halt() {
    stopHold('none');
    send({ cmd: 'halt' });
  }

  // A halt the page makes by itself: it must not stop a head another
  // client steers now. A daemon that does not know "automatic" halts.
  function automaticHalt() {
    request({ cmd: 'halt', automatic: true }).catch((error) => {
      if (error.code === 'bad_request') send({ cmd: 'halt' });
    });
  }

  function holdVelocity() {
    const speed = Number(ui.speed.value);
    const pan = (state.held.has('right') ? 1 : 0) -
                (state.held.has('left') ? 1 : 0);
    const tilt = (state.held.has('up') ? 1 : 0) -
                 (state.held.has('down') ? 1 : 0);
    return { pan: pan * speed, tilt: tilt * speed };
  }

  // Where the head is headed: the target, or while an arrow is held the
  // way it goes and how fast.
  function showTarget() {
    if (state.holding) {
      const velocity = holdVelocity();
      const ways = [];
      if (velocity.pan) {
        ways.push('pan ' + (velocity.pan > 0 ? '→ ' : '← ') +
                  Math.abs(velocity.pan) + '°/s');
      }
      if (velocity.tilt) {
        ways.push('tilt ' + (velocity.tilt > 0 ? '↑ ' : '↓ ') +
                  Math.abs(velocity.tilt) + '°/s');
      }
      ui.target.textContent = ways.join(', ') || '–';
    } else {
      ui.target.textContent = state.target ? pairText(state.target, 2) : '–';
    }
  }

  // Called whenever the set of held directions changes.
  async function holdChanged() {
    showHeld();
    const velocity = holdVelocity();
    if (velocity.pan === 0 && velocity.tilt === 0) {
      stopHold('halt');  // the holder's own release: a plain halt
      return;
    }
    const generation = ++state.holdGeneration;
    state.holding = true;
    showTarget();
    acted();
    try {
      setLeaseTtl(HOLD_LEASE_TTL_S);
      await leaseForAction();
      // Released while the lease was being taken: the release already
      // halted, so nothing may start now.
      if (generation !== state.holdGeneration || !state.holding) return;
      await request({ cmd: 'continuous', pan: velocity.pan,
                      tilt: velocity.tilt, units: 'deg' });
    } catch (error) {
      if (generation === state.holdGeneration) {
        stopHold('automatic');
        leaseRefused(error);
      }
    }
  }

  // Stops a held move now: the halt goes out before anything else. `how`:
  // 'halt' (the holder let go), 'automatic' (the page stops it by itself)
  // or 'none' (the head is stopped or someone else's already).
  function stopHold(how) {
    const wasHolding = state.holding || state.held.size > 0;
    state.held.clear();
    state.holding = false;
    state.holdGeneration += 1;
    showHeld();
    if (wasHolding && state.open) {
      if (how === 'halt') send({ cmd: 'halt' });
      else if (how === 'automatic') automaticHalt();
    }
    setLeaseTtl(LEASE_TTL_S);
    if (wasHolding) {
      acted();
      showTarget();
    }
  }

  function press(direction) {
    if (otherHolds()) {
      sayHeldElsewhere();
      return;
    }
    if (!canMove() || state.held.has(direction)) return;
    state.held.add(direction);
    holdChanged();
  }

  function release(direction) {
    if (!state.held.has(direction)) return;
    state.held.delete(direction);
    holdChanged();
  }

  function showHeld() {
    for (const button of document.querySelectorAll('.hold')) {
      button.classList.toggle('pressed', state.held.has(button.dataset.dir));
      button.setAttribute('aria-pressed',
                          String(state.held.has(button.dataset.dir)));
    }
  }

  // A press on anything that would steer, while another client holds the
  // lease (its controls are disabled, but the press still reaches here).
  document.addEventListener('pointerdown', (event) => {
    if (otherHolds() && event.target.closest &&
        event.target.closest('.move-control, .preset-change, .field')) {
      sayHeldElsewhere();
    }
  }, true);

  for (const button of document.querySelectorAll('.hold')) {
    const direction = button.dataset.dir;
    button.addEventListener('pointerdown', (event) => {
      if (event.button > 0) return;
      event.preventDefault();
      button.setPointerCapture(event.pointerId);
      press(direction);
    });
    for (const name of ['pointerup', 'pointercancel', 'lostpointercapture']) {
      button.addEventListener(name, () => release(direction));
    }
    button.addEventListener('contextmenu', (event) => event.preventDefault());
    // Space or Enter on a focused arrow holds it too.
    button.addEventListener('keydown', (event) => {
      if ((event.key === ' ' || event.key === 'Enter') && !event.repeat) {
        event.preventDefault();
        press(direction);
      }
    });
    button.addEventListener('keyup', (event) => {
      if (event.key === ' ' || event.key === 'Enter') {
        event.preventDefault();
        release(direction);
      }
    });
    button.addEventListener('blur', () => release(direction));
  }

  const ARROWS = { ArrowLeft: 'left', ArrowRight: 'right',
                   ArrowUp: 'up', ArrowDown: 'down' };

  function typingInto(target) {
    return target && (target.isContentEditable ||
      ['INPUT', 'SELECT', 'TEXTAREA'].includes(target.tagName));
  }

  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') {
      event.preventDefault();
      cancelDrag();
      halt();
      return;
    }
    const direction = ARROWS[event.key];
    if (!direction || typingInto(event.target) || event.altKey ||
        event.ctrlKey || event.metaKey) return;
    event.preventDefault();
    if (!event.repeat) press(direction);
  });
  document.addEventListener('keyup', (event) => {
    const direction = ARROWS[event.key];
    if (direction) release(direction);
  });

  // Leaving the page or losing focus ends a held move at once.
  window.addEventListener('blur', () => stopHold('automatic'));
  window.addEventListener('pagehide', () => stopHold('automatic'));
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'hidden') stopHold('automatic');
  });

  ui.halt.addEventListener('click', halt);

  ui.gotoForm.addEventListener('submit', (event) => {
    event.preventDefault();
    const pan = Number(ui.gotoPan.value);
    const tilt = Number(ui.gotoTilt.value);
    if (isFinite(pan) && isFinite(tilt)) pointAt(pan, tilt);
  });

  function showSpeed() {
    ui.speedValue.textContent = ui.speed.value;
  }
  ui.speed.addEventListener('input', () => {
    ui.speed.dataset.touched = 'yes';
    showSpeed();
    if (state.holding) holdChanged();
  });

  // ---- presets -----------------------------------------------------------

  function refreshPresets() {
    request({ cmd: 'preset', op: 'list' }).then(presetsChanged)
      .catch(() => {});
  }

  // Other clients save and delete presets too.
  function lookAtPresets() {
    clearTimeout(state.presetsLook);
    if (!state.open) return;
    refreshPresets();
    state.presetsLook = setTimeout(lookAtPresets, PRESETS_LOOK_MS);
  }

  function presetsChanged(message) {
    if (message.unit && state.unit && message.unit !== state.unit) return;
    const presets = message.presets || {};
    const listed = Object.keys(presets).sort().map((name) => ({
      name, position: pairDegrees(presets[name]),
    }));
    // Unchanged: keep the list, and the keyboard's place in it.
    if (JSON.stringify(listed) === JSON.stringify(state.presets)) return;
    state.presets = listed;
    showPresets();
  }

  function showPresets() {
    drawPresetMarks();
    ui.presetList.textContent = '';
    if (state.presets.length === 0) {
      const empty = document.createElement('li');
      empty.className = 'empty';
      empty.textContent = 'none saved yet';
      ui.presetList.appendChild(empty);
    }
    for (const preset of state.presets) {
      const item = document.createElement('li');
      item.dataset.test = 'preset';
      item.dataset.name = preset.name;
      const name = document.createElement('span');
      name.className = 'preset-label';
      name.textContent = preset.name;
      const where = document.createElement('span');
      where.className = 'preset-where';
      where.textContent = preset.position ? pairText(preset.position, 1)
                                          : '';
      const go = document.createElement('button');
      go.type = 'button';
      go.className = 'move-control';
      go.dataset.test = 'preset-goto';
      go.textContent = 'Go';
      go.setAttribute('aria-label', 'go to ' + preset.name);
      go.addEventListener('click', () => {
        presetCommand('goto', preset.name).catch(() => {});
      });
      const remove = document.createElement('button');
      remove.type = 'button';
      remove.className = 'quiet preset-change';
      remove.dataset.test = 'preset-delete';
      remove.textContent = 'Delete';
      remove.setAttribute('aria-label', 'delete ' + preset.name);
      remove.addEventListener('click', () => {
        presetCommand('delete', preset.name).catch(() => {});
      });
      item.append(name, where, go, remove);
      ui.presetList.appendChild(item);
    }
    updateControls();
  }

  // Presets are shared: changing one, like moving, is refused while
  // another client holds the lease.
  async function presetCommand(op, name) {
    try {
      if (op === 'goto') await steer({ cmd: 'preset', op, name });
      else await request({ cmd: 'preset', op, name });
      refreshPresets();
    } catch (error) {
      leaseRefused(error);
      throw error;
    }
  }

  ui.presetForm.addEventListener('submit', (event) => {
    event.preventDefault();
    const name = ui.presetName.value.trim();
    if (!name) return;
    presetCommand('set', name).then(() => { ui.presetName.value = ''; },
                                    () => {});
  });

  // ---- the rest ----------------------------------------------------------

  function showUnits() {
    ui.unitChoice.hidden = state.units.length < 2;
    ui.unit.textContent = '';
    for (const name of state.units) {
      const option = document.createElement('option');
      option.value = name;
      option.textContent = name;
      option.selected = name === state.unit;
      ui.unit.appendChild(option);
    }
  }

  // Another unit: a fresh connection, so no lease or stream carries over.
  ui.unit.addEventListener('change', () => {
    state.unit = ui.unit.value;
    restart();
  });

  ui.tokenForm.addEventListener('submit', (event) => {
    event.preventDefault();
    state.token = ui.token.value;
    ui.token.value = '';
    restart();
  });

  function restart() {
    stopHold('automatic');
    if (state.ws) {
      const ws = state.ws;
      state.ws = null;
      ws.onclose = null;
      ws.close();
    }
    state.open = false;
    state.attempts = 0;
    state.calibration = null;
    forgetLease();
    setStale(true);
    clearNotice();
    setConnection('connecting', 'connecting');
    connect();
  }

  function updateControls() {
    const allowed = canMove();
    document.body.dataset.readonly = String(otherHolds());
    for (const control of document.querySelectorAll('.move-control')) {
      control.disabled = !allowed;
    }
    for (const control of document.querySelectorAll('.preset-change')) {
      control.disabled = !state.open || otherHolds();
    }
    ui.field.setAttribute('aria-disabled', String(!allowed));
    const ownLease = state.lease.mine && state.lease.scope === 'lease';
    ui.leaseRelease.disabled = !ownLease;
    ui.leaseTake.disabled = !state.open ||
                            (ownLease && state.control === 'kept');
  }

  const MESSAGES = {
    lease_held: 'Someone else holds the lease: the page is read-only.',
    lease_lost: 'Another client took the lease over.',
    lease_required: 'Take control first.',
    out_of_range: 'That is outside the calibrated range.',
    disconnected: 'The unit is unavailable.',
    unauthorized: 'The daemon refused the token.',
    closed: 'Not connected to the daemon.',
  };

  function describeError(error) {
    return (error && (error.message || MESSAGES[error.code] || error.code)) ||
           'failed';
  }

  // `about` names the state a notice describes, so it goes when that
  // state does.
  let noticeTimer = null;
  let noticeAbout = null;
  function showNotice(text, about) {
    ui.notice.textContent = text;
    ui.notice.hidden = false;
    noticeAbout = about || null;
    clearTimeout(noticeTimer);
    noticeTimer = setTimeout(clearNotice, 6000);
  }

  function clearNotice(about) {
    if (about !== undefined && about !== noticeAbout) return;
    clearTimeout(noticeTimer);
    ui.notice.hidden = true;
    noticeAbout = null;
  }

  function resized() {
    drawFieldFrame();
    drawMarkers();
    if (plot) plot.setSize({ width: Math.max(200, ui.plot.clientWidth),
                             height: 220 });
  }
  if (typeof ResizeObserver === 'function') {
    new ResizeObserver(resized).observe(ui.field);
  } else {
    window.addEventListener('resize', resized);
  }

  makePlot();
  showLease();
  showPresets();
  drawFieldFrame();
  setConnection('connecting', 'connecting');
  connect();
}());
