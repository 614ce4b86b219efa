// The cases that the document checks share: the race-event examples that seed a database
// holding track 1 and the season SEASON that covers event E, bodies that the intake refuses,
// GET requests with their documented path and expected status, and the requests of a server
// that has no track at all.

'use strict';

module.exports = function cases(E, SEASON) {
  // The twenty tags as the race-control client posts them; the first ones seed the database.
  function examples() {
    const lap = (driver, car, n, raw, sectors) => ({
      controller_id: String(driver.id),
      lap: n,
      laptime: (raw / 1000).toFixed(3),
      laptime_raw: raw,
      ...sectors,
      driver_data: driver,
      car_data: car,
    });
    const ada = {
      id: 7,
      name: 'Ada',
      name_short: 'ADA',
      start_no: 7,
      start_no_color_background: '#000000',
      start_no_color_text: '#ffffff',
      start_no_color_border: '#ff0000',
      start_no_text_style: 'normal',
    };
    const bo = { id: 8, name: 'Bo', name_short: null };
    const ada2 = { id: 9, name: 'Ada' };
    const gt = { id: 2, name: 'GT3', scale: '1:32', speed: 5, brakes: 4, fuel: 3 };
    const lmp = { id: 3, name: 'LMP', scale: null };
    const t = (k) => E + k;
    const list = [
      { time: t(1), event_type: 'util.set_active_track', event_data: { id: 3, name: 'Doc Ring', name_short: 'DR', length: '3200', track_svg: null } },
      {
        time: t(2),
        event_type: 'event.start',
        event_data: { type: 'race', duration: 10, laps: '20', track: { id: 3, name: 'Doc Ring', length: null }, event_id: E },
      },
      { time: t(3), event_type: 'event.change_status', event_data: { old: 'prepare_for_start', new: 'running', event_id: E } },
      { time: t(4), event_type: 'ui.lap_update', event_data: lap(ada, gt, 1, 12345, { sector_1_raw: 4000, sector_2_raw: 4100, sector_3_raw: 4245 }) },
      { time: t(5), event_type: 'ui.lap_update', event_data: lap(bo, lmp, 1, 13000, {}) },
      { time: t(6), event_type: 'ui.lap_update', event_data: lap(ada, gt, 2, 12001, { sector_1_raw: 3900, sector_2_raw: null }) },
      { time: t(7), event_type: 'ui.lap_update', event_data: lap(bo, lmp, 2, 12500, { sector_3_raw: 4000 }) },
      { time: t(8), event_type: 'ui.lap_update', event_data: lap(ada2, gt, 1, 14000, {}) },
      { time: t(9), event_type: 'event.end', event_data: { winner: 'Ada', laps: '2' } },
      { time: t(10), event_type: 'event.end', event_data: {} },
    ];
    const bare = [
      'ui.remove_car_from_session', 'events.weather_change', 'events.weather_update', 'race.vcs_deployed',
      'race.vcs_retracted', 'race.penalty_update', 'race.damage_update', 'util.fuel_update', 'events.tire_change',
      'events.pit.enter', 'events.pit.leave', 'ui.reset', 'cu.send_esc_command', 'cu.send_start_command',
      'ui.sector_for_car',
    ];
    // Without "event_data", and with it set to null: both fit, no item forbids more members.
    bare.forEach((tag, i) => list.push(i % 2 ? { time: t(20 + i), event_type: tag, event_data: null } : { event_type: tag, time: t(20 + i) }));
    list.push({ time: t(40), event_type: 'event.change_status', event_data: { old: 'running', new: 'suspended', event_id: E } });
    return list;
  }

  // Bodies that the schema refuses; the intake must refuse them too.
  const refused = [
    ['no time', { event_type: 'ui.reset' }],
    ['a payload tag without event_data', { time: E, event_type: 'ui.lap_update' }],
    ['an unknown tag', { time: E, event_type: 'ui.unknown' }],
    ['an unknown event kind', { time: E, event_type: 'event.start', event_data: { type: 'sprint', track: { id: 3, name: 'X' }, event_id: E } }],
    ['a lap without its driver', { time: E, event_type: 'ui.lap_update', event_data: { controller_id: '1', lap: 1, laptime: '1', laptime_raw: 1, car_data: { id: 2, name: 'GT3' } } }],
    ['a time as text', { time: String(E), event_type: 'ui.reset' }],
    ['an unknown status', { time: E, event_type: 'event.change_status', event_data: { new: 'paused' } }],
    ['a track length as a number', { time: E, event_type: 'util.set_active_track', event_data: { id: 3, name: 'Doc Ring', length: 3200 } }],
    ['a track length with a fraction', { time: E, event_type: 'util.set_active_track', event_data: { id: 3, name: 'Doc Ring', length: '3.5' } }],
    ['a lap number past 16 bits', { time: E, event_type: 'ui.lap_update', event_data: { controller_id: '1', lap: 32768, laptime: '1', laptime_raw: 1, driver_data: { id: 7, name: 'Ada' }, car_data: { id: 2, name: 'GT3' } } }],
    ['a track id below 16 bits', { time: E, event_type: 'util.set_active_track', event_data: { id: -32769, name: 'Doc Ring' } }],
  ];

  // Real answers once the examples are stored: target, documented path, expected status. Per
  // route its successes (an unknown id among them where it still answers 200), then its
  // refusals: a query string the reader refuses, an unknown id, a path value that is refused.
  function requests() {
    return [
      ['/api/v2/events', '/api/v2/events', 200],
      [`/api/v2/events?season=${SEASON}&driver=7&track=3&page=0&limit=1`, '/api/v2/events', 200],
      ['/api/v2/events?page=5', '/api/v2/events', 200],
      ['/api/v2/events?season=99', '/api/v2/events', 200],
      // A limit of 0, and one above 1000, are served (as 1 and 1000).
      ['/api/v2/events?limit=0', '/api/v2/events', 200],
      ['/api/v2/events?limit=5000', '/api/v2/events', 200],
      ['/api/v2/events?limit=18446744073709551615', '/api/v2/events', 200],
      ['/api/v2/events?season=x', '/api/v2/events', 400],
      ['/api/v2/events?page=-1', '/api/v2/events', 400],
      ['/api/v2/events?limit=18446744073709551616', '/api/v2/events', 400],
      ['/api/v2/events?track=3&track=3', '/api/v2/events', 400],

      [`/api/v3/event?id=${E}`, '/api/v3/event', 200],
      ['/api/v3/event?id=1', '/api/v3/event', 200],
      ['/api/v3/event', '/api/v3/event', 400],
      ['/api/v3/event?id=', '/api/v3/event', 400],

      ['/api/v2/tv_data', '/api/v2/tv_data', 200],

      ['/api/v2/track_best', '/api/v2/track_best', 200],
      ['/api/v2/track_best?track=3&count=1', '/api/v2/track_best', 200],
      ['/api/v2/track_best?track=99', '/api/v2/track_best', 200],
      ['/api/v2/track_best?track=x', '/api/v2/track_best', 400],
      ['/api/v2/track_best?count=40000', '/api/v2/track_best', 400],

      ['/api/v2/driver_best?driver=7', '/api/v2/driver_best', 200],
      [`/api/v2/driver_best?driver=8&track=3&event=${E}&count=1`, '/api/v2/driver_best', 200],
      ['/api/v2/driver_best?driver=99', '/api/v2/driver_best', 200],
      ['/api/v2/driver_best', '/api/v2/driver_best', 400],
      ['/api/v2/driver_best?driver=7&event=x', '/api/v2/driver_best', 400],

      [`/api/v2/lap?event=${E}&driver=7&lap=1`, '/api/v2/lap', 200],
      [`/api/v2/lap?event=${E}&driver=7&lap=99`, '/api/v2/lap', 200],
      [`/api/v2/lap?event=${E}&driver=7`, '/api/v2/lap', 400],
      ['/api/v2/lap?event=x&driver=7&lap=1', '/api/v2/lap', 400],

      [`/api/v2/event_best?event=${E}`, '/api/v2/event_best', 200],
      [`/api/v2/event_best?event=${E}&count=1`, '/api/v2/event_best', 200],
      ['/api/v2/event_best?event=1', '/api/v2/event_best', 200],
      ['/api/v2/event_best?event=x', '/api/v2/event_best', 400],
      ['/api/v2/event_best', '/api/v2/event_best', 400],

      ['/api/v2/track?track=3', '/api/v2/track', 200],
      ['/api/v2/track?track=1', '/api/v2/track', 200],
      ['/api/v2/track?track=99', '/api/v2/track', 404],
      ['/api/v2/track', '/api/v2/track', 400],
      ['/api/v2/track?track=3x', '/api/v2/track', 400],

      ['/api/v2/tracks', '/api/v2/tracks', 200],

      ['/api/v2/laps', '/api/v2/laps', 200],
      [`/api/v2/laps?event=${E}&driver=8&page=1&limit=1`, '/api/v2/laps', 200],
      ['/api/v2/laps?event=1', '/api/v2/laps', 200],
      ['/api/v2/laps?limit=0', '/api/v2/laps', 200],
      ['/api/v2/laps?limit=5000', '/api/v2/laps', 200],
      ['/api/v2/laps?limit=-1', '/api/v2/laps', 400],
      ['/api/v2/laps?event=x', '/api/v2/laps', 400],

      ['/api/v2/driver/by-id/7', '/api/v2/driver/by-id/{driver}', 200],
      ['/api/v2/driver/by-id/8', '/api/v2/driver/by-id/{driver}', 200],
      ['/api/v2/driver/by-id/99', '/api/v2/driver/by-id/{driver}', 404],
      ['/api/v2/driver/by-id/abc', '/api/v2/driver/by-id/{driver}', 400],
      ['/api/v2/driver/by-id/40000', '/api/v2/driver/by-id/{driver}', 400],

      ['/api/v2/driver/by-name/Bo', '/api/v2/driver/by-name/{driver}', 200],
      ['/api/v2/driver/by-name/Nobody', '/api/v2/driver/by-name/{driver}', 404],
      ['/api/v2/driver/by-name/Bo%00', '/api/v2/driver/by-name/{driver}', 404],
      // Two drivers are called Ada.
      ['/api/v2/driver/by-name/Ada', '/api/v2/driver/by-name/{driver}', 400],
      ['/api/v2/driver/by-name/%FF', '/api/v2/driver/by-name/{driver}', 400],

      ['/api/v2/drivers', '/api/v2/drivers', 200],

      ['/api/v2/season', '/api/v2/season', 200],
      [`/api/v2/season?id=${SEASON}`, '/api/v2/season', 200],
      ['/api/v2/season?id=99', '/api/v2/season', 200],
      ['/api/v2/season?id=x', '/api/v2/season', 400],

      ['/api/v2/season/standings', '/api/v2/season/standings', 200],
      [`/api/v2/season/standings?id=${SEASON}&driver=7&driver=8&driver=42`, '/api/v2/season/standings', 200],
      ['/api/v2/season/standings?id=99', '/api/v2/season/standings', 200],
      ['/api/v2/season/standings?id=x', '/api/v2/season/standings', 400],
      [`/api/v2/season/standings?id=${SEASON}&id=${SEASON}`, '/api/v2/season/standings', 400],
      ['/api/v2/season/standings?driver=7&driver=x', '/api/v2/season/standings', 400],
    ];
  }

  // A server on a database that holds no track and nothing else: the answers that differ
  // there, GET requests as above and posts as name, content type, body, expected status.
  function trackless() {
    return {
      requests: [
        ['/api/v2/tv_data', '/api/v2/tv_data', 503],
        ['/api/v2/track_best', '/api/v2/track_best', 200],
        ['/api/v2/tracks', '/api/v2/tracks', 200],
        ['/api/v2/track?track=0', '/api/v2/track', 404],
        ['/api/v2/events', '/api/v2/events', 200],
        ['/api/v2/laps', '/api/v2/laps', 200],
        ['/api/v2/drivers', '/api/v2/drivers', 200],
        ['/api/v2/season', '/api/v2/season', 200],
        ['/api/v2/season/standings', '/api/v2/season/standings', 200],
      ],
      posts: [
        ['a start on a track never made active', 'application/json', JSON.stringify(examples()[1]), 409],
        ['a lap while no event is open', 'application/json', JSON.stringify(examples()[3]), 409],
        ['a tag without payload', 'application/json', JSON.stringify({ time: E, event_type: 'ui.reset' }), 200],
      ],
    };
  }

  return { examples, refused, requests, trackless };
};
