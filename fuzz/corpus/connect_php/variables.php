<?php
$SERVEUR = "LOCAL";
$DBHOST = 'localhost';
$DBPORT = '+3306';
$DBUSER = "orvalis";
$DBPASSWD = "s3cr\"et";
$DBNAME = 'orvalis';
