<?php
// Router of PHP's built-in server in the tests: appends each request to the file named by
// PEERS_REQUEST_LOG ("METHOD TARGET RANGE", "-" for no range) before it is answered, runs
// patcher.php (kept outside the web root, beside this router) for "/patcher.php", and lets
// the server send every other file of the web root as it is.

$log = getenv('PEERS_REQUEST_LOG');
if (is_string($log) && $log !== '') {
    $range = $_SERVER['HTTP_RANGE'] ?? '-';
    file_put_contents($log, $_SERVER['REQUEST_METHOD'] . ' ' . $_SERVER['REQUEST_URI'] . ' ' . $range . "\n",
                      FILE_APPEND | LOCK_EX);
}
if (parse_url($_SERVER['REQUEST_URI'], PHP_URL_PATH) === '/patcher.php') {
    require __DIR__ . '/patcher.php';
    return true;
}
return false;
